// Which keyboard layout the user types with, and where that was said: an option's text, else
// XKB_DEFAULT_LAYOUT and its fellows, else the system's keyboard configuration file (as Debian's
// keyboard-configuration writes it), else us.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace farlim::keymap {

// The names xkbcommon compiles a keymap from (rules, model, layout, variant, options), each as
// it takes them: layouts and variants separated by commas, one variant for each layout.
struct LayoutNames {
  std::string rules = "evdev";
  std::string model = "pc105";
  std::string layout = "us";
  std::string variant{};
  std::string options{};
  friend bool operator==(const LayoutNames&, const LayoutNames&) = default;
};

// The layouts in the form an option names them: LAYOUT[(VARIANT)][,LAYOUT[(VARIANT)]...][:OPTIONS],
// "de(nodeadkeys)", "us,ru:grp:alt_shift_toggle".
std::string layout_text(const LayoutNames& names);

// An option's text in that form, as names (the rules and model left as they are). Throws
// HostError naming the text when it is not of that form.
LayoutNames parse_layout_option(std::string_view text, LayoutNames names = {});

// What a file looked like when it was read, to tell cheaply whether it changed since.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_of(const std::string& path);

// The system's keyboard configuration file: shell assignments (quoted or not, with comments),
// of which XKBMODEL, XKBLAYOUT, XKBVARIANT and XKBOPTIONS count. One that is missing, not a
// regular file or unreadable has no values.
struct KeyboardConfig {
  std::map<std::string, std::string, std::less<>> values;
  FileStamp stamp;
};
KeyboardConfig read_keyboard_config(const std::string& path);
// The assignments of a shell file's text: NAME=VALUE, the value in single or double quotes or
// bare, up to a blank; comments and other lines ignored. Nothing is expanded.
std::map<std::string, std::string, std::less<>> shell_assignments(std::string_view text);

// Where the configuration file is: FARLIM_KEYBOARD_CONFIG when set (for tests), else this.
inline constexpr std::string_view kKeyboardConfigPath = "/etc/default/keyboard";

// Looks an environment variable up: none when unset. The process's own, or a table in tests.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

struct LayoutChoice {
  enum class Source : std::uint8_t { option, environment, file, fallback };
  LayoutNames names;
  Source source = Source::fallback;
  // The option's name, for the description ("--layout"), when the option named the layout.
  std::string option_name;
  // The configuration file looked at, and how it was then.
  std::string config_path;
  FileStamp config_stamp;

  // For the start message: "de(nodeadkeys) (from /etc/default/keyboard)", "us (the default)".
  std::string description() const;
  // The layout follows the configuration file (it came from there, or from nothing because the
  // file named none) and the file has changed since it was read: one stat.
  bool config_changed() const;
};

// The layout to type for: the option's text when given (named option_name), else the
// environment's XKB_DEFAULT_LAYOUT with XKB_DEFAULT_VARIANT and XKB_DEFAULT_OPTIONS, else
// XKBLAYOUT, XKBVARIANT and XKBOPTIONS of the configuration file, else us. The model and
// rules are XKB_DEFAULT_MODEL and XKB_DEFAULT_RULES when set, else the file's XKBMODEL, else
// xkbcommon's own (pc105, evdev), whatever named the layout. Throws HostError for an option
// text that is not of the option's form.
LayoutChoice choose_layout(const std::optional<std::string>& option, std::string_view option_name,
                           const Environment& environment = process_environment);

}  // namespace farlim::keymap

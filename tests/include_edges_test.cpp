// The layout as the include lines draw it: each folder includes only what its role may use, so
// the graph runs one way (the programs over the control program's folders over the platform's
// one interface).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace farlim {
namespace {

struct Rule {
  std::string_view folder;                 // the sources under this path
  std::vector<std::string_view> may_use;  // include paths they may name, by prefix
};

// The most specific rule (the longest folder) holds for a file. The control program's folders
// see the PC only through the platform's interface and its fixed facts, never the host behind
// it.
const std::vector<Rule> kRules = {
    {"platform/", {"platform/"}},
    {"platform/pc/", {"platform/platform.h", "platform/pc/"}},
    // The process's signals, set in one place for every program: a leaf that knows none of its
    // users (they hand it what it is to call), so that each of them may use it.
    {"platform/signals/", {"platform/signals/"}},
    {"platform/host_files/",
     {"platform/host_files/", "platform/host_error.h", "platform/host_io.h",
      "platform/signals/"}},
    {"platform/dos/",
     {"platform/platform.h", "platform/pc/", "platform/dos/", "platform/host_files/",
      "platform/host_error.h", "platform/signals/"}},
    {"platform/terminal/",
     {"platform/platform.h", "platform/pc/", "platform/terminal/", "platform/host_error.h",
      "platform/host_io.h", "platform/signals/"}},
    {"platform/session/",
     {"platform/platform.h", "platform/pc/", "platform/terminal/", "platform/session/",
      "platform/host_error.h", "platform/host_io.h", "platform/signals/"}},
    // Input event records between a grabbed device and a re-created one: their stream and the
    // user a filter runs as.
    {"platform/input_events/",
     {"platform/platform.h", "platform/pc/", "platform/input_events/", "platform/host_error.h",
      "platform/host_io.h", "platform/signals/"}},
    {"console/", {"console/", "platform/platform.h", "platform/pc/"}},
    {"engine/", {"engine/", "platform/platform.h", "platform/pc/"}},
    {"views/", {"views/", "console/", "engine/", "platform/platform.h", "platform/pc/"}},
    // The text form of key files names keys as the key views do.
    {"files/",
     {"files/", "console/", "engine/", "views/key_names.h", "platform/platform.h",
      "platform/pc/"}},
    {"driver/",
     {"driver/", "console/", "engine/", "views/", "files/", "platform/platform.h",
      "platform/pc/"}},
    // The X display: Xlib and its extensions stay here, behind a narrow host. The character of
    // a keysym it reads from the keymap's one table of them (xkbcommon's), as a layout does.
    {"platform/x11/",
     {"platform/platform.h", "platform/pc/", "platform/x11/", "platform/host_error.h",
      "platform/keymap/keymap.h"}},
    // The user's keyboard layout: xkbcommon stays here, and hands the core plain tables.
    {"platform/keymap/",
     {"platform/platform.h", "platform/pc/", "platform/keymap/", "platform/host_error.h"}},
    {"platform/editing/",
     {"platform/editing/", "platform/host_files/", "platform/host_error.h", "platform/host_io.h",
      "platform/signals/"}},
    {"resident/", {"resident/", "engine/", "platform/"}},
    // The live definitions as text: shown from the image, edited, and loaded by the control
    // program's own run.
    {"live/", {"live/", "files/", "engine/", "driver/control_run.h", "platform/"}},
    {"programs/", {"driver/", "engine/", "files/", "resident/", "live/", "platform/"}},
};

// Headers of the operating system: only the host may include them.
const std::regex kSystemHeader(
    R"(#include <(unistd|fcntl|poll|termios|signal|pthread|dirent|pty|term|curses)\.h>|#include <(sys|X11)/)");
const std::regex kProjectInclude(R"(^\s*#\s*include\s+\"([^\"]+)\")");

const Rule* rule_for(std::string_view file) {
  const Rule* best = nullptr;
  for (const Rule& rule : kRules)
    if (file.substr(0, rule.folder.size()) == rule.folder &&
        (!best || rule.folder.size() > best->folder.size()))
      best = &rule;
  return best;
}

bool allowed(const Rule& rule, std::string_view included) {
  for (std::string_view prefix : rule.may_use)
    if (included.substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::vector<std::string> sources() {
  const std::filesystem::path top = FARLIM_SOURCE_DIR;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    const std::string relative = std::filesystem::relative(entry.path(), top).string();
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp") &&
        rule_for(relative))
      files.push_back(relative);
  }
  return files;
}

TEST(IncludeEdges, EveryFolderIncludesOnlyWhatItsRoleMayUse) {
  const std::vector<std::string> files = sources();
  ASSERT_GT(files.size(), 50u) << "the sources were not found under " << FARLIM_SOURCE_DIR;
  for (const std::string& file : files) {
    const Rule& rule = *rule_for(file);
    std::ifstream in(std::filesystem::path(FARLIM_SOURCE_DIR) / file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch match;
      if (std::regex_search(line, match, kProjectInclude) && !allowed(rule, match[1].str()))
        ADD_FAILURE() << file << ":" << number << " includes " << match[1] << ", which "
                      << rule.folder << " may not use";
      if (rule.folder.substr(0, 9) != "platform/" && std::regex_search(line, kSystemHeader))
        ADD_FAILURE() << file << ":" << number << " includes an operating system header ("
                      << line << "): only platform/ touches the operating system";
    }
  }
}

// The table itself: a forbidden edge is caught, an allowed one passes.
TEST(IncludeEdges, TheRulesTellAllowedFromForbidden) {
  struct Case {
    std::string_view file, included;
    bool ok;
  };
  const Case cases[] = {
      {"files/load.cpp", "driver/control_run.h", false},
      {"files/load.cpp", "platform/dos/fcb_files.h", false},
      {"files/load.cpp", "platform/pc/fcb_view.h", true},
      {"files/key_text.cpp", "views/key_names.h", true},
      {"files/key_text.cpp", "views/directory.h", false},
      {"views/directory.cpp", "files/load.h", false},
      {"platform/machine/host_platform.cpp", "engine/engine_block.h", false},
      {"platform/pc/cp437.cpp", "platform/machine/placement.h", false},
      {"engine/definition_area.cpp", "platform/platform.h", true},
      {"resident/engine_loader.cpp", "platform/machine/placement.h", true},
      {"programs/farlim1_main.cpp", "driver/control_run.h", true},
      {"live/live_definitions.cpp", "driver/control_run.h", true},
      {"live/live_definitions.cpp", "driver/main_menu.h", false},
      {"files/save.cpp", "live/live_definitions.h", false},
      {"platform/editing/edit_host.cpp", "platform/machine/host_platform.h", false},
      {"platform/x11/x11_display.cpp", "platform/pc/pc_keyboard.h", true},
      {"platform/x11/x11_display.cpp", "platform/machine/machine_image.h", false},
      {"platform/x11/x11_display.cpp", "resident/key_translator.h", false},
      {"platform/x11/x11_keyboard_map.cpp", "platform/keymap/keymap.h", true},
      {"platform/x11/x11_keyboard_map.cpp", "platform/keymap/keymap_walk.h", false},
      {"resident/x11_engine.cpp", "platform/x11/x11_display.h", true},
      {"platform/input_events/record_stream.cpp", "platform/pc/pc_keyboard.h", true},
      {"platform/input_events/record_stream.cpp", "platform/machine/machine_image.h", false},
      {"platform/input_events/record_stream.cpp", "resident/evdev_filter.h", false},
      {"resident/evdev_filter.cpp", "platform/input_events/input_record.h", true},
      {"platform/editing/edit_host.cpp", "platform/signals/signals.h", true},
      {"platform/terminal/terminal_mode.cpp", "platform/signals/signals.h", true},
      {"platform/signals/signals.cpp", "platform/terminal/terminal_mode.h", false},
      {"platform/signals/signals.cpp", "platform/host_error.h", false},
      {"platform/pc/cp437.cpp", "platform/signals/signals.h", false},
      {"platform/terminal/terminal_presenter.cpp", "platform/host_io.h", true},
      {"platform/pc/cp437.cpp", "platform/host_io.h", false},
      {"platform/keymap/keymap.cpp", "platform/pc/layout_keyboard.h", true},
      {"platform/keymap/keymap.cpp", "platform/host_error.h", true},
      {"platform/keymap/keymap.cpp", "platform/input_events/input_record.h", false},
      {"platform/keymap/keymap.cpp", "platform/x11/x11_keysyms.h", false},
      {"platform/pc/layout_keyboard.h", "platform/keymap/keymap.h", false},
      {"resident/evdev_filter.cpp", "platform/keymap/keymap.h", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + std::string(c.included));
    const Rule* rule = rule_for(c.file);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(allowed(*rule, c.included), c.ok);
  }
}

}  // namespace
}  // namespace farlim

#include "platform/keymap/layout_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/host_error.h"

namespace farlim::keymap {
namespace {

// More than any keyboard configuration holds; the rest of a longer file is not read.
constexpr std::size_t kConfigCap = 64 * 1024;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at)
    if (at == text.size() || text[at] == separator) {
      parts.emplace_back(text.substr(start, at - start));
      start = at + 1;
    }
  return parts;
}

FileStamp stamp_from(const struct stat& status) {
  return {
      true,
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

std::optional<std::string> non_empty(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string layout_text(const LayoutNames& names) {
  const std::vector<std::string> layouts = split(names.layout, ',');
  const std::vector<std::string> variants = split(names.variant, ',');
  std::string text;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    if (i > 0) text += ',';
    text += layouts[i];
    if (i < variants.size() && !variants[i].empty()) text += '(' + variants[i] + ')';
  }
  if (!names.options.empty()) text += ':' + names.options;
  return text;
}

LayoutNames parse_layout_option(std::string_view text, LayoutNames names) {
  const auto refuse = [text]() -> LayoutNames {
    throw HostError("keyboard layout '" + std::string(text) +
                    "': not of the form LAYOUT[(VARIANT)][,LAYOUT[(VARIANT)]...][:OPTIONS]");
  };
  const std::size_t colon = text.find(':');
  const std::string_view groups = text.substr(0, colon);
  std::string layouts, variants;
  bool any_variant = false;
  for (const std::string& group : split(groups, ',')) {
    std::size_t end = 0;
    while (end < group.size() && is_name_character(group[end])) ++end;
    if (end == 0) return refuse();
    std::string variant;
    if (end < group.size()) {
      if (group[end] != '(' || group.back() != ')') return refuse();
      variant = group.substr(end + 1, group.size() - end - 2);
      if (variant.empty()) return refuse();
      for (const char c : variant)
        if (!is_name_character(c)) return refuse();
      any_variant = true;
    }
    layouts += (layouts.empty() ? "" : ",") + group.substr(0, end);
    variants += variant + ',';
  }
  variants.pop_back();
  std::string options;
  if (colon != std::string_view::npos) {
    options = std::string(text.substr(colon + 1));
    if (options.empty()) return refuse();
    for (const char c : options)
      if (!is_name_character(c) && c != ':' && c != ',' && c != '+') return refuse();
  }
  names.layout = layouts;
  names.variant = any_variant ? variants : "";
  names.options = options;
  return names;
}

FileStamp stamp_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  return stamp_from(status);
}

std::map<std::string, std::string, std::less<>> shell_assignments(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t at = 0;
  const auto skip_line = [&] {
    while (at < text.size() && text[at] != '\n') ++at;
    if (at < text.size()) ++at;
  };
  // A carriage return too: a file written with DOS line ends still says what it means.
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    if (text.substr(at, 7) == "export " || text.substr(at, 7) == "export\t") {
      at += 7;
      while (at < text.size() && is_blank(text[at])) ++at;
    }
    const std::size_t name_start = at;
    while (at < text.size() && (is_name_character(text[at]) && text[at] != '-')) ++at;
    const std::string_view name = text.substr(name_start, at - name_start);
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') || at >= text.size() ||
        text[at] != '=') {
      skip_line();
      continue;
    }
    ++at;
    std::string value;
    bool closed = true;
    while (at < text.size() && !is_blank(text[at]) && text[at] != '\n' && text[at] != ';') {
      const char c = text[at++];
      if (c == '\'') {
        const std::size_t end = text.find('\'', at);
        closed = end != std::string_view::npos;
        value += text.substr(at, (closed ? end : text.size()) - at);
        at = closed ? end + 1 : text.size();
      } else if (c == '"') {
        closed = false;
        while (at < text.size()) {
          const char inner = text[at++];
          if (inner == '"') {
            closed = true;
            break;
          }
          if (inner == '\\' && at < text.size() &&
              (text[at] == '"' || text[at] == '\\' || text[at] == '$' || text[at] == '`' ||
               text[at] == '\n')) {
            if (text[at] != '\n') value += text[at];
            ++at;
            continue;
          }
          value += inner;
        }
      } else if (c == '\\' && at < text.size()) {
        if (text[at] != '\n') value += text[at];
        ++at;
      } else {
        value += c;
      }
    }
    // A quote never closed is no assignment the shell would make.
    if (closed) values[std::string(name)] = value;
    skip_line();
  }
  return values;
}

KeyboardConfig read_keyboard_config(const std::string& path) {
  KeyboardConfig config;
  // Without waiting: a FIFO or a device in the file's place is no configuration.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    config.stamp = stamp_of(path);
    return config;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return config;
  }
  config.stamp = stamp_from(status);
  std::string text;
  if (S_ISREG(status.st_mode)) {
    char buffer[4096];
    while (text.size() < kConfigCap) {
      const ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }
  close(fd);
  config.values = shell_assignments(text);
  return config;
}

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LayoutChoice::description() const {
  const std::string text = layout_text(names);
  switch (source) {
    case Source::option:
      return text + " (from " + option_name + ")";
    case Source::environment:
      return text + " (from XKB_DEFAULT_LAYOUT)";
    case Source::file:
      return text + " (from " + config_path + ")";
    case Source::fallback:
      break;
  }
  return text + " (the default)";
}

bool LayoutChoice::config_changed() const {
  if (source != Source::file && source != Source::fallback) return false;
  return stamp_of(config_path) != config_stamp;
}

LayoutChoice choose_layout(const std::optional<std::string>& option, std::string_view option_name,
                           const Environment& environment) {
  LayoutChoice choice;
  choice.config_path =
      non_empty(environment, "FARLIM_KEYBOARD_CONFIG").value_or(std::string(kKeyboardConfigPath));
  KeyboardConfig config = read_keyboard_config(choice.config_path);
  choice.config_stamp = config.stamp;
  const auto in_file = [&config](std::string_view name) -> std::string {
    const auto found = config.values.find(name);
    return found == config.values.end() ? std::string() : found->second;
  };
  LayoutNames& names = choice.names;
  names.rules = non_empty(environment, "XKB_DEFAULT_RULES").value_or(names.rules);
  if (const std::optional<std::string> model = non_empty(environment, "XKB_DEFAULT_MODEL"))
    names.model = *model;
  else if (!in_file("XKBMODEL").empty())
    names.model = in_file("XKBMODEL");
  if (option) {
    names = parse_layout_option(*option, names);
    choice.source = LayoutChoice::Source::option;
    choice.option_name = option_name;
  } else if (const std::optional<std::string> layout =
                 non_empty(environment, "XKB_DEFAULT_LAYOUT")) {
    names.layout = *layout;
    names.variant = environment("XKB_DEFAULT_VARIANT").value_or("");
    names.options = environment("XKB_DEFAULT_OPTIONS").value_or("");
    choice.source = LayoutChoice::Source::environment;
  } else if (!in_file("XKBLAYOUT").empty()) {
    names.layout = in_file("XKBLAYOUT");
    names.variant = in_file("XKBVARIANT");
    names.options = in_file("XKBOPTIONS");
    choice.source = LayoutChoice::Source::file;
  }
  return choice;
}

}  // namespace farlim::keymap

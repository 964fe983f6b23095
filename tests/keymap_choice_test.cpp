// Which layout is typed for and where that was said: the option, the environment, the system's
// keyboard configuration file, the default; and a layout that xkbcommon cannot compile.
#include "platform/keymap/layout_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/host_error.h"
#include "platform/keymap/keymap.h"

namespace farlim::keymap {
namespace {

namespace fs = std::filesystem;

class LayoutChoiceTest : public ::testing::Test {
 protected:
  LayoutChoiceTest() {
    char pattern[] = "/tmp/farlim-keymap-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
  }
  ~LayoutChoiceTest() override { fs::remove_all(dir_); }

  std::string config() const { return (dir_ / "keyboard").string(); }
  void write_config(const std::string& text) const { std::ofstream(config()) << text; }

  // The environment of `variables`, FARLIM_KEYBOARD_CONFIG naming this test's file.
  Environment environment(std::map<std::string, std::string> variables) const {
    variables.emplace("FARLIM_KEYBOARD_CONFIG", config());
    return [variables](std::string_view name) -> std::optional<std::string> {
      const auto found = variables.find(std::string(name));
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
  }

  fs::path dir_;
};

TEST_F(LayoutChoiceTest, TheOptionThenTheEnvironmentThenTheFileThenUs) {
  struct Case {
    const char* what;
    std::optional<std::string> option;
    std::map<std::string, std::string> environment;
    std::optional<std::string> file;  // none: no file
    const char* description;          // PATH: the file's path
    LayoutNames names;
  };
  const std::string debian =
      "# KEYBOARD CONFIGURATION FILE\n\n# Consult the keyboard(5) manual page.\n\n"
      "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\nXKBOPTIONS=\"\"\n\n"
      "BACKSPACE=\"guess\"\n";
  const Case cases[] = {
      {"the option over everything", "fr", {{"XKB_DEFAULT_LAYOUT", "gb"}}, debian,
       "fr (from --layout)", {.layout = "fr"}},
      {"the option with a variant", "de(nodeadkeys)", {}, std::nullopt,
       "de(nodeadkeys) (from --layout)", {.layout = "de", .variant = "nodeadkeys"}},
      {"the option with two layouts and a group switch", "us,ru:grp:alt_shift_toggle", {},
       std::nullopt, "us,ru:grp:alt_shift_toggle (from --layout)",
       {.layout = "us,ru", .options = "grp:alt_shift_toggle"}},
      {"the option with a variant of the second layout, and two options",
       "us,de(nodeadkeys):grp:alt_shift_toggle,compose:ralt", {}, std::nullopt,
       "us,de(nodeadkeys):grp:alt_shift_toggle,compose:ralt (from --layout)",
       {.layout = "us,de",
        .variant = ",nodeadkeys",
        .options = "grp:alt_shift_toggle,compose:ralt"}},
      {"the environment over the file", std::nullopt,
       {{"XKB_DEFAULT_LAYOUT", "fr"}, {"XKB_DEFAULT_VARIANT", "bepo"},
        {"XKB_DEFAULT_OPTIONS", "compose:ralt"}},
       debian, "fr(bepo):compose:ralt (from XKB_DEFAULT_LAYOUT)",
       {.layout = "fr", .variant = "bepo", .options = "compose:ralt"}},
      {"the environment's model and rules go with any source", std::nullopt,
       {{"XKB_DEFAULT_MODEL", "pc104"}, {"XKB_DEFAULT_RULES", "base"}}, debian,
       "de(nodeadkeys) (from PATH)",
       {.rules = "base", .model = "pc104", .layout = "de", .variant = "nodeadkeys"}},
      {"an empty XKB_DEFAULT_LAYOUT names none", std::nullopt, {{"XKB_DEFAULT_LAYOUT", ""}},
       debian, "de(nodeadkeys) (from PATH)", {.layout = "de", .variant = "nodeadkeys"}},
      {"the file as Debian's keyboard-configuration writes it", std::nullopt, {}, debian,
       "de(nodeadkeys) (from PATH)", {.layout = "de", .variant = "nodeadkeys"}},
      {"the file's model", std::nullopt, {}, "XKBMODEL=pc104\nXKBLAYOUT=gb\n", "gb (from PATH)",
       {.model = "pc104", .layout = "gb"}},
      {"the file with single quotes, bare values, export and comments", std::nullopt, {},
       "  # XKBLAYOUT=\"ru\"\nexport XKBLAYOUT='ch'\nXKBVARIANT=fr   # Swiss French\n"
       "XKBOPTIONS=\"grp:alt_shift_toggle\" # switch\n",
       "ch(fr):grp:alt_shift_toggle (from PATH)",
       {.layout = "ch", .variant = "fr", .options = "grp:alt_shift_toggle"}},
      {"a file without XKBLAYOUT: us", std::nullopt, {}, "XKBMODEL=\"pc105\"\n",
       "us (the default)", {}},
      {"a file whose XKBLAYOUT is empty: us", std::nullopt, {}, "XKBLAYOUT=\"\"\n",
       "us (the default)", {}},
      {"no file: us", std::nullopt, {}, std::nullopt, "us (the default)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config());
    if (c.file) write_config(*c.file);
    const LayoutChoice choice = choose_layout(c.option, "--layout", environment(c.environment));
    std::string description = c.description;
    if (const std::size_t at = description.find("PATH"); at != std::string::npos)
      description.replace(at, 4, config());
    EXPECT_EQ(choice.description(), description);
    EXPECT_EQ(choice.names, c.names);
  }
}

TEST_F(LayoutChoiceTest, AnOptionOfAnotherFormIsRefusedNamingIt) {
  for (const char* text : {"", "de(", "de()", "(nodeadkeys)", "de,,fr", "de:", "de fr",
                           "de(nodeadkeys", "de;rm -rf", "de:grp:alt shift"}) {
    SCOPED_TRACE(text);
    try {
      choose_layout(std::string(text), "--layout", environment({}));
      ADD_FAILURE() << "accepted";
    } catch (const HostError& error) {
      EXPECT_NE(std::string(error.what()).find("'" + std::string(text) + "'"), std::string::npos)
          << error.what();
    }
  }
}

TEST(ShellAssignments, ValuesAsTheShellAssignsThem) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> value;  // of XKBLAYOUT
  };
  const Case cases[] = {
      {"double quotes", "XKBLAYOUT=\"de\"\n", "de"},
      {"single quotes", "XKBLAYOUT='de'\n", "de"},
      {"bare, a comment after", "XKBLAYOUT=de # German\n", "de"},
      {"blanks before, export", "\t export  XKBLAYOUT=de\n", "de"},
      {"a comment is no assignment", "# XKBLAYOUT=de\n", std::nullopt},
      {"escapes inside double quotes", "XKBLAYOUT=\"d\\\"e\\\\\"\n", "d\"e\\"},
      {"single quotes keep a backslash", "XKBLAYOUT='d\\e'\n", "d\\e"},
      {"quotes joined to bare text", "XKBLAYOUT=d\"e\"'s'\n", "des"},
      {"nothing is expanded", "XKBLAYOUT=\"$HOME\"\n", "$HOME"},
      {"empty", "XKBLAYOUT=\n", ""},
      {"the last of two", "XKBLAYOUT=fr\nXKBLAYOUT=de\n", "de"},
      {"a quote never closed assigns nothing", "XKBLAYOUT=\"de\n", std::nullopt},
      {"a blank before = is no assignment", "XKBLAYOUT = de\n", std::nullopt},
      {"the end of the text with no new line", "XKBLAYOUT=de", "de"},
      {"a carriage return ends the value, as in a file with DOS line ends",
       "XKBLAYOUT=\"de\"\r\n", "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto values = shell_assignments(c.text);
    const auto found = values.find("XKBLAYOUT");
    ASSERT_EQ(found != values.end(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(found->second, *c.value);
    }
  }
}

TEST_F(LayoutChoiceTest, AChangeOfTheFileIsSeenWhenTheLayoutFollowsIt) {
  write_config("XKBLAYOUT=de\n");
  const LayoutChoice from_file = choose_layout(std::nullopt, "--layout", environment({}));
  const LayoutChoice from_option = choose_layout(std::string("fr"), "--layout", environment({}));
  EXPECT_FALSE(from_file.config_changed());
  write_config("XKBLAYOUT=fr\n");
  EXPECT_TRUE(from_file.config_changed());
  EXPECT_FALSE(from_option.config_changed()) << "the option does not follow the file";

  fs::remove(config());
  const LayoutChoice without_file = choose_layout(std::nullopt, "--layout", environment({}));
  EXPECT_EQ(without_file.source, LayoutChoice::Source::fallback);
  EXPECT_FALSE(without_file.config_changed());
  write_config("XKBLAYOUT=de\n");
  EXPECT_TRUE(without_file.config_changed()) << "a file made later is followed";
}

TEST_F(LayoutChoiceTest, AFifoInTheFilesPlaceIsNoConfigurationAndIsNotWaitedOn) {
  ASSERT_EQ(mkfifo(config().c_str(), 0600), 0);
  const LayoutChoice choice = choose_layout(std::nullopt, "--layout", environment({}));
  EXPECT_EQ(choice.description(), "us (the default)");
}

TEST(ComposeLocale, TheFirstOfLcAllLcCtypeAndLangElseOneWithTheUsualDeadKeys) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* locale;
  };
  const Case cases[] = {
      {"LC_ALL over the others",
       {{"LC_ALL", "de_DE.UTF-8"}, {"LC_CTYPE", "fr_FR.UTF-8"}, {"LANG", "it_IT.UTF-8"}},
       "de_DE.UTF-8"},
      {"LC_CTYPE over LANG", {{"LC_CTYPE", "fr_FR.UTF-8"}, {"LANG", "it_IT.UTF-8"}},
       "fr_FR.UTF-8"},
      {"LANG", {{"LANG", "it_IT.UTF-8"}}, "it_IT.UTF-8"},
      {"an empty one is unset", {{"LC_ALL", ""}, {"LANG", "it_IT.UTF-8"}}, "it_IT.UTF-8"},
      {"none", {}, "en_US.UTF-8"},
      {"C, whose table has no dead keys", {{"LC_ALL", "C"}, {"LANG", "it_IT.UTF-8"}},
       "en_US.UTF-8"},
      {"POSIX", {{"LANG", "POSIX"}}, "en_US.UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, std::string> variables = c.environment;
    EXPECT_EQ(compose_locale([&variables](std::string_view name) -> std::optional<std::string> {
                const auto found = variables.find(std::string(name));
                if (found == variables.end()) return std::nullopt;
                return found->second;
              }),
              c.locale);
  }
}

TEST(Keymap, ALocaleWithoutAComposeTableTakesOneWithTheUsualDeadKeys) {
  const Keymap keymap(LayoutNames{.layout = "de"}, "xx_XX.UTF-8");
  ASSERT_TRUE(keymap.has_compose_table());
  const LayoutTable table = keymap.typing_table();
  EXPECT_EQ(table.groups[0].characters[0][0x83].count, 2) << "a-circumflex by the dead key";
}

TEST(Keymap, ALayoutThatCannotBeCompiledIsAnErrorNamingIt) {
  struct Case {
    const char* what;
    LayoutNames names;
    const char* named;
  };
  const Case cases[] = {
      {"no such layout", {.layout = "xx"}, "keyboard layout xx: "},
      {"no such variant", {.layout = "de", .variant = "nosuchvariant"},
       "keyboard layout de(nosuchvariant): "},
      {"the second of two", {.layout = "us,xx"}, "keyboard layout us,xx: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Keymap keymap(c.names);
      ADD_FAILURE() << "compiled";
    } catch (const HostError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(c.named, 0), 0u) << message;
      EXPECT_NE(message.find("cannot compile"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace farlim::keymap

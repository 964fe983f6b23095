#include "platform/terminal/terminfo_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_encoder.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/terminfo_entries.h"

namespace farlim {
namespace {

// Reads the entry as terminfo_keys does, and shows what it printed on either stream.
std::optional<TerminalKeys> read_quietly(std::string_view term, std::string& printed) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::optional<TerminalKeys> keys = terminfo_keys(term);
  printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  return keys;
}

TEST(TerminfoKeys, EachSequenceOfTheEntryIsItsKeyBothWays) {
  for (std::string_view name : testing::kTerminals) {
    SCOPED_TRACE(name);
    const std::optional<TerminalKeys> terminal = terminfo_keys(name);
    ASSERT_TRUE(terminal) << "no terminfo entry: run scripts/setup.sh";
    for (const ExtendedKey& key : kExtendedKeys) {
      const std::string_view sequence = terminal->learned(key.key);
      if (sequence.empty()) continue;
      SCOPED_TRACE(key.capability);
      KeyDecoder decoder(&*terminal);
      decoder.feed({reinterpret_cast<const std::uint8_t*>(sequence.data()), sequence.size()});
      EXPECT_EQ(decoder.next_input(),
                (DecodedInput{DecodedInput::Kind::key, key_word(key.plain, 0),
                              static_cast<std::uint32_t>(sequence.size())}));
      EXPECT_FALSE(decoder.holding());
      std::string sent;
      encode_key(key_word(key.plain, 0), &*terminal, sent);
      EXPECT_EQ(sent, sequence);
    }
  }
}

// The common entries' sequences all stand for their keys; the edge ones' control bytes do not.
TEST(TerminfoKeys, WhatTheEntriesGive) {
  struct Case {
    std::string_view term;
    TerminalKey key;
    std::string read, learned;
  };
  const Case cases[] = {
      {"xterm-256color", TerminalKey::f1, "\x1BOP", "\x1BOP"},
      {"xterm-256color", TerminalKey::home, "\x1BOH", "\x1BOH"},
      {"xterm-256color", TerminalKey::up, "\x1BOA", "\x1BOA"},
      {"linux", TerminalKey::f1, "\x1B[[A", "\x1B[[A"},
      {"linux", TerminalKey::back_tab, "\x1B\t", "\x1B\t"},
      {"linux", TerminalKey::home, "\x1B[1~", "\x1B[1~"},
      {"rxvt-unicode", TerminalKey::home, "\x1B[7~", "\x1B[7~"},
      {"rxvt-unicode", TerminalKey::f1, "\x1B[11~", "\x1B[11~"},
      {"tmux-256color", TerminalKey::end, "\x1B[4~", "\x1B[4~"},
      {"vt220", TerminalKey::home, "", ""},
      {"vt220", TerminalKey::f5, "", ""},
      {"scoansi", TerminalKey::f1, "\x1B[M", "\x1B[M"},
      {"scoansi", TerminalKey::del, "\x7F", ""},
      {"adm3a", TerminalKey::left, "\x08", ""},
      {"adm3a", TerminalKey::down, "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + std::string(extended_key(c.key).capability));
    const std::optional<TerminalKeys> terminal = terminfo_keys(c.term);
    ASSERT_TRUE(terminal) << "no terminfo entry: run scripts/setup.sh";
    EXPECT_EQ(terminal->of(c.key), c.read);
    EXPECT_EQ(terminal->learned(c.key), c.learned);
  }
  for (std::string_view name : std::span(testing::kTerminals).first(testing::kCommonTerminals)) {
    const std::optional<TerminalKeys> terminal = terminfo_keys(name);
    ASSERT_TRUE(terminal) << name;
    for (const ExtendedKey& key : kExtendedKeys)
      EXPECT_EQ(terminal->learned(key.key), terminal->of(key.key)) << name << " " << key.capability;
  }
}

TEST(TerminfoKeys, NoneWithoutAnEntryAndNothingPrinted) {
  for (std::string_view term : {"", "farlim-no-such-terminal", "../../etc/passwd"}) {
    SCOPED_TRACE(term);
    std::string printed;
    EXPECT_EQ(read_quietly(term, printed), std::nullopt);
    EXPECT_EQ(printed, "");
  }
}

// An entry is looked for in $TERMINFO too: there, a copy of the Linux console's is read, and a
// file that is no compiled entry is none, not an end of the process.
TEST(TerminfoKeys, NoneForAnEntryThatCannotBeRead) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("farlim-terminfo-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory / "f");
  const std::filesystem::path entry = directory / "f" / "farlim-test";
  for (const char* database : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
    if (std::filesystem::exists(std::filesystem::path(database) / "l" / "linux")) {
      std::filesystem::copy_file(std::filesystem::path(database) / "l" / "linux", entry);
      break;
    }
  }
  ASSERT_EQ(setenv("TERMINFO", directory.c_str(), 1), 0);
  const std::optional<TerminalKeys> copy = terminfo_keys("farlim-test");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->of(TerminalKey::back_tab), "\x1B\t");
  std::ofstream(entry, std::ios::trunc) << "not a compiled entry";
  std::string printed;
  EXPECT_EQ(read_quietly("farlim-test", printed), std::nullopt);
  EXPECT_EQ(printed, "");
  unsetenv("TERMINFO");
  std::filesystem::remove_all(directory);
}

// farlim1 takes the keys of its terminal's entry. On the Linux console ESC TAB is Shift-Tab,
// which the translation view names, and input ends at its closing prompt; elsewhere it is Esc,
// named, and then Tab, which answers the prompt.
TEST(TerminfoKeys, Farlim1LearnsTheEntryOfItsTerminal) {
  testing::MachineFixture machine;
  const std::filesystem::path keys = machine.dir() / "keys", dump = machine.dir() / "dump";
  std::ofstream(keys, std::ios::binary) << "\x1B\t";
  const std::string setting = "FARLIM_MACHINE='" + machine.image_path() + "' ";
  ASSERT_EQ(std::system((setting + "'" FARLIM_PATH "' >/dev/null").c_str()), 0);
  struct Case {
    std::string term;
    int status;
    std::size_t row;
    std::string text;  // the start of that row at the end
  };
  for (const Case& c : {Case{"linux", 3, 0, "Please enter key to translate     \x1B  "},
                        Case{"xterm-256color", 0, 24, "FARLIM1 execution terminated"},
                        Case{"", 0, 24, "FARLIM1 execution terminated"}}) {
    SCOPED_TRACE(c.term);
    const std::string command = "TERM='" + c.term + "' " + setting + "FARLIM_SCREEN_DUMP='" +
                                dump.string() + "' '" FARLIM1_PATH "' /k <'" + keys.string() +
                                "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status);
    std::ifstream in(dump, std::ios::binary);
    const std::string screen(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(screen.size(), 4002u);
    std::string text;
    for (std::size_t column = 0; column < c.text.size(); ++column)
      text += screen[2 * (c.row * kScreenColumns + column)];
    EXPECT_EQ(text, c.text);
  }
}

// Reading the entry loads and searches the terminfo database: a command-line action that reads
// no key (/t, /d to a pipe) does without; the first key read does it.
TEST(TerminfoKeys, Farlim1OpensTheEntryOnlyWhenKeysCome) {
  testing::MachineFixture machine;
  const std::filesystem::path database = machine.dir() / "terminfo";
  std::filesystem::create_directories(database / "f");
  for (const char* installed : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
    if (std::filesystem::exists(std::filesystem::path(installed) / "l" / "linux")) {
      std::filesystem::copy_file(std::filesystem::path(installed) / "l" / "linux",
                                 database / "f" / "farlim-test");
      break;
    }
  }
  ASSERT_TRUE(std::filesystem::exists(database / "f" / "farlim-test"));
  const std::string setting = "FARLIM_MACHINE='" + machine.image_path() + "' ";
  ASSERT_EQ(std::system((setting + "'" FARLIM_PATH "' >/dev/null").c_str()), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (database / "f").c_str(), IN_OPEN), 0);
  const auto opened = [watch] {
    alignas(inotify_event) char events[4096];
    return ::read(watch, events, sizeof events) > 0;
  };
  const std::string run = "TERMINFO='" + database.string() + "' TERM=farlim-test " + setting +
                          "'" FARLIM1_PATH "' ";
  // /t twice: the engine ends as it began.
  for (const char* action : {"/t </dev/null >/dev/null", "/t </dev/null >/dev/null",
                             "/d </dev/null | cat >/dev/null"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(std::system((run + action).c_str()), 0);
    EXPECT_FALSE(opened());
  }
  // Whatever /k ends with when its input runs out, it has read keys.
  [[maybe_unused]] const int ended =
      std::system((run + "/k >/dev/null 2>&1 <<'EOF'\nx\nEOF").c_str());
  EXPECT_TRUE(opened()) << "the keys of /k are read with the entry";
  ::close(watch);
}

}  // namespace
}  // namespace farlim

// Here, after all else: term.h's macros (back_tab, lines ...) would rename what came after it.
#include <term.h>

namespace farlim {
namespace {

TEST(TerminfoKeys, LeavesNoTerminalSet) {
  ASSERT_EQ(cur_term, nullptr);
  EXPECT_TRUE(terminfo_keys("linux"));
  EXPECT_EQ(cur_term, nullptr);
  EXPECT_FALSE(terminfo_keys("farlim-no-such-terminal"));
  EXPECT_EQ(cur_term, nullptr);
}

}  // namespace
}  // namespace farlim

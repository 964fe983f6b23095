// `farlim evdev` and the user's keyboard layout: definitions typed through the built filter for
// a layout and read back by a display server's keyboard with the same layout (xkbcommon's
// keymap and compose table), keys read by it, and the layout as the filter finds it and follows
// its changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "files/key_text.h"
#include "platform/keymap/keymap.h"
#include "platform/pc/cp437.h"
#include "platform/pc/layout_keyboard.h"
#include "tests/support/farlim_evdev_fixture.h"
#include "tests/support/xkb_reader.h"

namespace farlim {
namespace {

using testing::compiled_keymap;
using testing::Definition;
using testing::ProgramResult;
using testing::records_of;
using testing::RunningProgram;

constexpr KeyWord kF1 = testing::kEvdevF1;
constexpr ShiftState kNoLocks{}, kCaps{.caps_lock = true}, kNum{.num_lock = true};

// The layouts a user here may have, each with dead keys, AltGr or letters elsewhere.
const char* const kLayouts[] = {"us",     "gb",       "de",         "de(nodeadkeys)", "fr",
                                "ch(fr)", "us(intl)", "us(dvorak)", "ru"};

const LayoutTable& table_of(const std::string& layout) {
  static std::map<std::string, LayoutTable> tables;
  const auto found = tables.find(layout);
  if (found != tables.end()) return found->second;
  return tables.emplace(layout, compiled_keymap(layout).typing_table()).first->second;
}

// The key words of a text as a definition holds them: ASCII as typed on the US keyboard, any
// other code page 437 character as the character alone.
[[maybe_unused]] Definition words_of(const std::u32string& text) {
  Definition words;
  for (const char32_t character : text) {
    if (character < 0x80) {
      words.push_back(us_key_word(static_cast<unsigned>(character)));
      continue;
    }
    const std::optional<std::uint8_t> code = unicode_to_cp437(character);
    EXPECT_TRUE(code) << "not in code page 437: " << static_cast<unsigned>(character);
    words.push_back(code.value_or(0));
  }
  return words;
}

[[maybe_unused]] std::string utf8(const std::u32string& text) {
  std::string bytes;
  for (const char32_t character : text) append_utf8(bytes, character);
  return bytes;
}

// The records of the user's keys: the locks turned on (and left on), then each key word typed
// as the layout gives it, with the locks as they are then.
std::vector<InputRecord> user_typing(const std::string& layout, ShiftState locks,
                                     const std::vector<KeyWord>& words) {
  LayoutTyping lock_keys;
  if (locks.caps_lock) lock_keys.strokes[lock_keys.count++] = {.key = key_code::caps_lock};
  if (locks.num_lock) lock_keys.strokes[lock_keys.count++] = {.key = key_code::num_lock};
  std::vector<InputRecord> records = testing::typing_records(lock_keys, 0);
  const LayoutTable& table = table_of(layout);
  for (const KeyWord word : words) {
    const std::optional<LayoutTyping> typing = layout_typing(table, word, 0, locks);
    EXPECT_TRUE(typing) << layout << " has no press for " << std::hex << word;
    if (!typing) continue;
    const std::vector<InputRecord> keys = testing::typing_records(*typing, table.level3_key);
    records.insert(records.end(), keys.begin(), keys.end());
  }
  return records;
}

std::string bytes_of(const std::vector<InputRecord>& records) {
  std::string bytes;
  for (const InputRecord& record : records) bytes += testing::record_bytes(record);
  return bytes;
}

// How many times `part` is in `text`.
[[maybe_unused]] std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class FarlimEvdevLayout : public testing::FarlimEvdevFixture {
 protected:
  // The filter for `layout` (--layout) on the user's records; its output as the layout reads it.
  struct Typed {
    ProgramResult result;
    testing::LayoutReading reading;
  };
  Typed typed(const std::string& layout, const std::vector<InputRecord>& user, ShiftState locks,
              std::vector<std::string> options = {}) {
    options.push_back("--layout=" + layout);
    Typed typed{filter(bytes_of(user), options), {}};
    EXPECT_EQ(typed.result.status, 0) << typed.result.err;
    typed.reading =
        testing::LayoutReader(compiled_keymap(layout).names()).read(records_of(typed.result.out), locks);
    return typed;
  }
  void write_keyboard_config(const std::string& text) {
    const std::filesystem::path written = fixture_.dir() / "keyboard.new";
    std::ofstream(written) << text;
    std::filesystem::rename(written, keyboard_config());
  }
};

// What a display server with the layout reads of a definition typed whole: its characters,
// Enter as a new line, Ctrl with a letter as <^LETTER> (a capital with Caps Lock on).
std::string reading_of(const Definition& words, ShiftState locks) {
  std::string text;
  for (const KeyWord word : words) {
    const std::uint8_t character = char_code(word);
    if (word == testing::kEvdevEnter)
      text += '\n';
    else if (character >= 1 && character <= 26)
      text += std::string("<^") + static_cast<char>((locks.caps_lock ? 'A' : 'a') + character - 1) +
              ">";
    else
      append_utf8(text, cp437_to_unicode(character));
  }
  return text;
}

// Every definition of the examples, each key pressed as the layout gives it, with the locks off,
// Caps Lock on and Num Lock on, types exactly its text; the Russian layout, whose keys give no
// Latin letter, types the rest of it, and names each letter it left out once.
TEST_F(FarlimEvdevLayout, EveryExampleDefinitionTypesItsTextInEachLayout) {
  // What the Russian layout types of each example: the blanks, digits and punctuation its keys
  // give, Ctrl-U as Ctrl and the key at U's place (Cyrillic ghe); and the letters it names, each
  // once, with the first key whose definition holds it.
  struct Russian {
    const char* text;
    const char* text_with_caps_lock;
    const char* named;
  };
  const std::map<std::string, Russian> russian = {
      {"first.keys",
       {" ,\n\n. . \n   ,\n -\n ..\n<^\u0433>\n", " ,\n\n. . \n   ,\n -\n ..\n<^\u0413>\n",
        "farlim evdev: the layout ru cannot type Y (59h), o (6Fh), u (75h), r (72h), s (73h), "
        "i (69h), n (6Eh), c (63h), e (65h), l (6Ch), y (79h), A (41h), N (4Eh), O (4Fh), "
        "t (74h), h (68h); left out of ~S's definition\n"
        "farlim evdev: the layout ru cannot type D (44h), a (61h), S (53h), M (4Dh), d (64h), "
        "m (6Dh); left out of ~D's definition\n"}},
      {"extra.keys",
       {" \n -\n \n | \n 1\n", " \n -\n \n | \n 1\n",
        "farlim evdev: the layout ru cannot type c (63h), d (64h), ~ (7Eh); left out of ~H's "
        "definition\n"
        "farlim evdev: the layout ru cannot type l (6Ch), s (73h), a (61h); left out of F1's "
        "definition\n"
        "farlim evdev: the layout ru cannot type g (67h), i (69h), t (74h), u (75h); left out of "
        "F3's definition\n"
        "farlim evdev: the layout ru cannot type h (68h), o (6Fh), r (72h), y (79h); left out of "
        "F4's definition\n"
        "farlim evdev: the layout ru cannot type m (6Dh), n (6Eh), f (66h); left out of \\F1's "
        "definition\n"}}};
  for (const char* example : {"first.keys", "extra.keys"}) {
    std::ifstream file(std::string(FARLIM_EXAMPLES_DIR) + "/" + example);
    const KeyText text = parse_key_text(std::string(std::istreambuf_iterator<char>(file), {}));
    ASSERT_FALSE(text.has_errors()) << example;
    for (const char* layout : kLayouts)
      for (const ShiftState locks : {kNoLocks, kCaps, kNum}) {
        SCOPED_TRACE(std::string(example) + " in " + layout + (locks.caps_lock ? ", Caps Lock on" : "") +
                     (locks.num_lock ? ", Num Lock on" : ""));
        lay_machine();
        std::vector<KeyWord> keys;
        std::string expected;
        {
          MachineImage image = fixture_.image();
          EngineBlock block = fixture_.block(image);
          for (const auto& [slot, definition] : text.definitions) {
            keys.push_back(key_of_slot(slot));
            testing::define(block, keys.back(), definition.words);
            expected += reading_of(definition.words, locks);
          }
        }
        const Typed result = typed(layout, user_typing(layout, locks, keys), locks);
        if (std::string(layout) == "ru") {
          const Russian& typed_in_ru = russian.at(example);
          EXPECT_EQ(result.reading.text,
                    locks.caps_lock ? typed_in_ru.text_with_caps_lock : typed_in_ru.text);
          EXPECT_EQ(result.result.err,
                    std::string("farlim evdev: types for the layout ru (from --layout)\n") +
                        typed_in_ru.named);
        } else {
          EXPECT_EQ(result.reading.text, expected);
          EXPECT_EQ(result.result.err.find("cannot type"), std::string::npos) << result.result.err;
        }
        EXPECT_EQ(result.reading.faults, "");
      }
  }
}

}  // namespace
}  // namespace farlim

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


// The key words of a text as a definition holds them: ASCII as typed on the US keyboard, any
// other code page 437 character as the character alone.
Definition words_of(const std::u32string& text) {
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

// The records of the user's keys: the locks turned on (and left on), then each key word typed
// as the layout gives it, with the locks as they are then.
std::vector<InputRecord> user_typing(const std::string& layout, ShiftState locks,
                                     const std::vector<KeyWord>& words) {
  LayoutTyping lock_keys;
  if (locks.caps_lock) lock_keys.strokes[lock_keys.count++] = {.key = key_code::caps_lock};
  if (locks.num_lock) lock_keys.strokes[lock_keys.count++] = {.key = key_code::num_lock};
  std::vector<InputRecord> records = testing::typing_records(lock_keys, 0);
  const LayoutTable& table = testing::typing_table_of(layout);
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
std::size_t count_of(const std::string& text, const std::string& part) {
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
    typed.reading = testing::LayoutReader(compiled_keymap(layout).names())
                        .read(records_of(typed.result.out), locks);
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
    for (const char* layout : testing::kTestedLayouts)
      for (const ShiftState locks : {kNoLocks, kCaps, kNum}) {
        SCOPED_TRACE(std::string(example) + " in " + layout +
                     (locks.caps_lock ? ", Caps Lock on" : "") +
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

// F1 defined as a text (or key words) and pressed, with the locks as the row has them: what a
// display server with the layout reads, and the characters the filter names as left out.
TEST_F(FarlimEvdevLayout, ACharacterIsTypedByTheKeysAndLevelsThatGiveItInTheLayout) {
  struct Case {
    const char* layout;
    const char* what;
    Definition words;
    ShiftState locks;
    const char* reading;
    const char* named = "";  // the characters named as left out
  };
  const Case cases[] = {
      {"us", "letters, blanks, the examples' punctuation", words_of(U"ls -l|~"), kNoLocks,
       "ls -l|~"},
      {"us", "e-acute, which it lacks", words_of(U"a\u00e9"), kNoLocks, "a", "\u00e9 (82h)"},
      {"us", "Caps Lock on", words_of(U"Ab1"), kCaps, "Ab1"},
      {"us", "Num Lock on: digits on the main keys", words_of(U"1.5"), kNum, "1.5"},
      {"gb", "its own places", words_of(U"@#~|\u00a3\""), kNoLocks, "@#~|\u00a3\""},
      {"gb", "e-acute by its dead key", words_of(U"\u00e9"), kNoLocks, "\u00e9"},
      {"gb", "alpha, which it lacks", words_of(U"\u03b1"), kNoLocks, "", "\u03b1 (E0h)"},
      {"gb", "Caps Lock on", words_of(U"\u00a3a"), kCaps, "\u00a3a"},
      {"de", "letters and punctuation elsewhere", words_of(U"zy-.,"), kNoLocks, "zy-.,"},
      {"de", "AltGr", words_of(U"@{\\|~"), kNoLocks, "@{\\|~"},
      {"de", "its own letters", words_of(U"\u00e4\u00f6\u00fc\u00df\u00c4"), kNoLocks,
       "\u00e4\u00f6\u00fc\u00df\u00c4"},
      {"de", "by dead keys", words_of(U"\u00e2^\u00e9"), kNoLocks, "\u00e2^\u00e9"},
      {"de", "n-tilde, which it lacks", words_of(U"\u00f1a\u00f1"), kNoLocks, "a", "\u00f1 (A4h)"},
      {"de", "Caps Lock on", words_of(U"a\u00e4A1\u00e2"), kCaps, "a\u00e4A1\u00e2"},
      {"de", "Num Lock on", words_of(U"123"), kNum, "123"},
      {"de", "words without a character, by the PC key", {0x7300, 0x2D00, 0x3C00}, kNoLocks,
       "<^left><~x><F2>"},
      {"de(nodeadkeys)", "AltGr and the circumflex's own key", words_of(U"@{\\^"), kNoLocks,
       "@{\\^"},
      {"de(nodeadkeys)", "a-circumflex, which only a dead key would give", words_of(U"\u00e2"),
       kNoLocks, "", "\u00e2 (83h)"},
      {"de(nodeadkeys)", "Caps Lock on", words_of(U"z\u00dc"), kCaps, "z\u00dc"},
      {"fr", "letters and the digit row", words_of(U"azerty&\u00e9\"'(-\u00e8_\u00e7\u00e0)="),
       kNoLocks, "azerty&\u00e9\"'(-\u00e8_\u00e7\u00e0)="},
      {"fr", "digits, with Shift", words_of(U"1234567890"), kNoLocks, "1234567890"},
      {"fr", "AltGr", words_of(U"@#{[|"), kNoLocks, "@#{[|"},
      {"fr", "by the dead circumflex", words_of(U"\u00e2\u00ea"), kNoLocks, "\u00e2\u00ea"},
      {"fr", "n-tilde, which it lacks", words_of(U"\u00f1"), kNoLocks, "", "\u00f1 (A4h)"},
      {"fr", "Caps Lock on", words_of(U"\u00e9A1"), kCaps, "\u00e9A1"},
      {"fr", "Num Lock on", words_of(U"1"), kNum, "1"},
      {"fr", "Alt-Q and Ctrl-A, by the keys labelled Q and A", {0x1000, 0x1E01}, kNoLocks,
       "<~q><^a>"},
      {"ch(fr)", "its own places", words_of(U"zy|@\u00e9"), kNoLocks, "zy|@\u00e9"},
      {"ch(fr)", "by a dead key", words_of(U"\u00e2"), kNoLocks, "\u00e2"},
      {"ch(fr)", "alpha, which it lacks", words_of(U"\u03b1"), kNoLocks, "", "\u03b1 (E0h)"},
      {"ch(fr)", "Caps Lock on", words_of(U"a\u00e9"), kCaps, "a\u00e9"},
      {"us(intl)", "the characters of its dead keys", words_of(U"'\"`^~"), kNoLocks, "'\"`^~"},
      {"us(intl)", "by a dead key, and by AltGr", words_of(U"\u00e8\u00e9"), kNoLocks,
       "\u00e8\u00e9"},
      {"us(intl)", "alpha, which it lacks", words_of(U"\u03b1"), kNoLocks, "", "\u03b1 (E0h)"},
      {"us(intl)", "Caps Lock on", words_of(U"a\u00e9'"), kCaps, "a\u00e9'"},
      {"us(dvorak)", "letters and punctuation elsewhere", words_of(U"qwerty,.-"), kNoLocks,
       "qwerty,.-"},
      {"us(dvorak)", "a-umlaut, which it lacks", words_of(U"\u00e4"), kNoLocks, "", "\u00e4 (84h)"},
      {"us(dvorak)", "Caps Lock on", words_of(U"Qq"), kCaps, "Qq"},
      {"ru", "no Latin letter", words_of(U"ls -l"), kNoLocks, " -", "l (6Ch), s (73h)"},
      {"ru", "digits and punctuation", words_of(U"123.,"), kNoLocks, "123.,"},
      {"ru", "Num Lock on", words_of(U"1."), kNum, "1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.what);
    lay_machine();
    define_now(kF1, c.words);
    const Typed result = typed(c.layout, user_typing(c.layout, c.locks, {kF1}), c.locks);
    EXPECT_EQ(result.reading.text, c.reading);
    EXPECT_EQ(result.reading.faults, "");
    std::string said =
        "farlim evdev: types for the layout " + std::string(c.layout) + " (from --layout)\n";
    if (*c.named)
      said += "farlim evdev: the layout " + std::string(c.layout) + " cannot type " + c.named +
              "; left out of F1's definition\n";
    EXPECT_EQ(result.result.err, said);
  }
}

// A press is read through the layout: a character a US key gives is that key's word, one that no
// US key gives has its own key's scan code, and Ctrl or Alt with a letter is the US key of the
// letter. A definition for the word it gives is typed.
TEST_F(FarlimEvdevLayout, AKeyIsReadThroughTheLayout) {
  struct Case {
    const char* layout;
    const char* what;
    const char* script;  // the keys pressed, at their places
    KeyWord word;        // the word defined as "ok"
    ShiftState locks = {};
  };
  const Case cases[] = {
      {"de", "the key labelled Z gives z, 2C7Ah", "y", 0x2C7A},
      {"fr", "the unshifted key labelled & gives &, 0826h", "1", 0x0826},
      {"fr", "Alt and the key labelled A is Alt-A, 1E00h", "alt+ q alt-", 0x1E00},
      {"de", "Ctrl and the key labelled Z is Ctrl-Z, 2C1Ah", "ctrl+ y ctrl-", 0x2C1A},
      {"de", "Ctrl and sharp s, at the PC's minus, is that key's Ctrl-minus, 0C1Fh",
       "ctrl+ - ctrl-", 0x0C1F},
      {"de", "a-umlaut is 84h with its key's scan code, 2884h", "#40", 0x2884},
      {"de", "Shift and a-umlaut is 8Eh, 288Eh", "shift+ #40 shift-", 0x288E},
      {"de", "with Caps Lock on, a-umlaut is 8Eh too", "caps #40", 0x288E, kCaps},
      {"de", "AltGr and M, the micro sign, is E6h with M's scan code, 32E6h", "ralt+ m ralt-",
       0x32E6},
      {"fr", "e-acute is 82h with its key's scan code, 0382h", "2", 0x0382},
      {"gb", "Shift and 3, the pound sign, is 9Ch, 049Ch", "shift+ 3 shift-", 0x049C},
      {"fr", "Num Lock on: the keypad's 1, as the PC's, 4F31h", "num #79", 0x4F31, kNum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.what);
    lay_machine();
    define_now(c.word, words_of(U"ok"));
    const Typed result = typed(c.layout, records_of(testing::keyboard_records(c.script)), c.locks);
    EXPECT_EQ(result.reading.text, "ok");
    EXPECT_EQ(result.reading.faults, "");
  }
}

// A group switched by the layout's own keys (Alt and Shift here) is followed: the key labelled A
// is then a Cyrillic letter, which gives no word, and a definition is typed in that group, where
// no Latin letter can be typed. The filter's own keys switch it as well.
TEST_F(FarlimEvdevLayout, AGroupSwitchedByTheLayoutsOwnKeysIsFollowed) {
  define_now(0x1E61, words_of(U"ok"));  // a
  define_now(kF1, words_of(U"1a"));
  const Typed result =
      typed("us,ru:grp:alt_shift_toggle",
            records_of(testing::keyboard_records("a alt+ shift+ shift- alt- a F1")), kNoLocks);
  EXPECT_EQ(result.reading.text,
            "ok\u0444"
            "1");
  EXPECT_EQ(result.reading.faults, "");
  EXPECT_NE(result.result.err.find(
                "the layout us,ru:grp:alt_shift_toggle cannot type a (61h); left out of F1's "
                "definition"),
            std::string::npos)
      << result.result.err;

  // Alt and Shift held at a defined key are pressed again after its typing, which switches the
  // group once more in the display server: the filter's state follows its own keys too.
  lay_machine();
  define_now(0x1E61, words_of(U"ok"));
  define_now(0x6800, words_of(U"1"));  // Alt-F1
  const Typed again =
      typed("us,ru:grp:alt_shift_toggle",
            records_of(testing::keyboard_records("alt+ shift+ F1 shift- alt- a")), kNoLocks);
  EXPECT_EQ(again.reading.text, "1ok");
  EXPECT_EQ(again.reading.faults, "");
}

// The user's level-3 key held when a defined key is pressed is lifted for the definition and
// pressed again after, wherever the layout puts it (here the menu key, right Alt being Alt), and
// a character on level 3 is typed with that key.
TEST_F(FarlimEvdevLayout, TheLevel3KeyHeldIsLiftedAndTypesLevel3WhereverTheLayoutPutsIt) {
  define_now(kF1, words_of(U"@l"));
  const Typed result = typed("de:lv3:ralt_alt,lv3:menu_switch",
                             records_of(testing::keyboard_records("#127+ F1 #127-")), kNoLocks);
  EXPECT_EQ(result.reading.text, "@l");
  EXPECT_EQ(result.reading.faults, "");
}

// A dead key that the user pressed just before a defined key waits for its key in the display
// server: the filter completes it with the blank (its accent alone), so that the definition's
// first key is its own. A dead key already completed leaves nothing waiting. Every dead key
// counts, also one that the typing never needs, as the layout has the characters it gives
// elsewhere too.
TEST_F(FarlimEvdevLayout, ADeadKeyWaitingBeforeADefinedKeyIsCompletedByTheBlank) {
  struct Case {
    const char* layout;
    const char* what;
    const char* script;
    const char* reading;
  };
  const Case cases[] = {
      {"de", "the dead circumflex, then F1", "#41 F1", "^ls"},
      {"de", "with Shift pressed between", "#41 shift+ shift- F1", "^ls"},
      {"de", "the dead circumflex twice: its accent", "#41 #41 F1", "^ls"},
      {"de", "the dead circumflex and a", "#41 a F1", "\u00e2ls"},
      {"de", "no dead key", "F1", "ls"},
      {"de", "the dead circumflex of AltGr and a-umlaut, beside the one of its own key",
       "ralt+ #40 ralt- F1", "^ls"},
      {"us(intl)", "the dead acute, whose letters are on AltGr", "#40 F1", "'ls"},
      {"us(intl)", "the dead tilde, with Shift", "shift+ #41 shift- F1", "~ls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.what);
    lay_machine();
    define_now(kF1, words_of(U"ls"));
    const Typed result = typed(c.layout, records_of(testing::keyboard_records(c.script)), kNoLocks);
    EXPECT_EQ(result.reading.text, c.reading);
    EXPECT_EQ(result.reading.faults, "");
  }
}

// The layout is the option's, else the environment's, else the configuration file's, else us;
// the filter says at the start which it types for and where that came from, and types for it.
TEST_F(FarlimEvdevLayout, TheLayoutIsTheOptionsTheEnvironmentsTheFilesOrUsAndIsSaid) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    const char* file;  // null: none
    std::string said;  // after "types for the layout "
  };
  const std::string file = keyboard_config().string();
  const Case cases[] = {
      {"the option over the rest",
       {"--layout=de(nodeadkeys)"},
       {"XKB_DEFAULT_LAYOUT=fr"},
       "XKBLAYOUT=ch\n",
       "de(nodeadkeys) (from --layout)"},
      {"the environment over the file",
       {},
       {"XKB_DEFAULT_LAYOUT=ch", "XKB_DEFAULT_VARIANT=fr", "XKB_DEFAULT_OPTIONS=compose:ralt"},
       "XKBLAYOUT=de\n",
       "ch(fr):compose:ralt (from XKB_DEFAULT_LAYOUT)"},
      {"the file, as keyboard-configuration writes it",
       {},
       {},
       "# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\n"
       "XKBVARIANT=\"nodeadkeys\"\nXKBOPTIONS=\"\"\nBACKSPACE=\"guess\"\n",
       "de(nodeadkeys) (from " + file + ")"},
      {"a file naming two layouts and a switch",
       {},
       {},
       "XKBLAYOUT=us,ru\nXKBVARIANT=,\nXKBOPTIONS=grp:alt_shift_toggle\n",
       "us,ru:grp:alt_shift_toggle (from " + file + ")"},
      {"a file naming none", {}, {}, "XKBMODEL=pc105\n", "us (the default)"},
      {"nothing", {}, {}, nullptr, "us (the default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_machine();
    define_now(kF1, words_of(U"zy"));
    std::filesystem::remove(keyboard_config());
    if (c.file) write_keyboard_config(c.file);
    const ProgramResult result = filter(testing::keyboard_records("F1"), c.options, c.environment);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "farlim evdev: types for the layout " + c.said + "\n");
    const std::string layout = c.said.substr(0, c.said.find(' '));
    const testing::LayoutReader reader(keymap::parse_layout_option(layout));
    EXPECT_EQ(reader.read(records_of(result.out)).text, "zy");
  }
}

// A layout that xkbcommon cannot compile, or an option of another form, ends the filter at the
// start (status 2) naming it, before the image is touched.
TEST_F(FarlimEvdevLayout, ALayoutThatCannotBeCompiledIsRefusedAtTheStartNamingIt) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    const char* file;
    const char* said;
  };
  const Case cases[] = {
      {"the option's",
       {"--layout=xx"},
       {},
       nullptr,
       "farlim evdev: keyboard layout xx: xkbcommon cannot compile it ("},
      {"the environment's",
       {},
       {"XKB_DEFAULT_LAYOUT=de", "XKB_DEFAULT_VARIANT=nosuchvariant"},
       nullptr,
       "farlim evdev: keyboard layout de(nosuchvariant): xkbcommon cannot compile it ("},
      {"the file's",
       {},
       {},
       "XKBLAYOUT=us,xx\n",
       "farlim evdev: keyboard layout us,xx: xkbcommon cannot compile it ("},
      {"an option of another form",
       {"--layout=de(nodeadkeys"},
       {},
       nullptr,
       "farlim evdev: keyboard layout 'de(nodeadkeys': not of the form "
       "LAYOUT[(VARIANT)][,LAYOUT[(VARIANT)]...][:OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(fixture_.image_path());
    std::filesystem::remove(keyboard_config());
    if (c.file) write_keyboard_config(c.file);
    const ProgramResult result = filter(testing::keyboard_records("F1"), c.options, c.environment);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(c.said, 0), 0u) << result.err;
    EXPECT_FALSE(std::filesystem::exists(fixture_.image_path()));
  }
}

// A layout that came from the configuration file follows its changes at the next key, without
// a restart: the locks and the keys held carry over; a file that then names a layout that cannot
// be compiled keeps the one in force, said once. A layout the option named stays.
TEST_F(FarlimEvdevLayout, AChangeOfTheConfigurationFileIsFollowedAtTheNextKey) {
  define_now(kF1, words_of(U"zy"));
  write_keyboard_config("XKBLAYOUT=us\n");
  const std::unique_ptr<RunningProgram> running = start();
  const auto read_in = [&](const char* layout, ShiftState locks) {
    return testing::LayoutReader(keymap::parse_layout_option(layout))
        .read(records_of(running->output_so_far()), locks)
        .text;
  };
  const std::string f1 = testing::keyboard_records("F1");
  running->write_input(f1);
  ASSERT_TRUE(testing::eventually([&] { return read_in("us", kNoLocks) == "zy"; }));

  running->write_input(testing::keyboard_records("caps"));
  write_keyboard_config("XKBLAYOUT=de\n");
  running->write_input(f1);
  // What was typed for us reads as "yz" in de; then "zy" typed for de, Caps Lock still on.
  ASSERT_TRUE(testing::eventually([&] { return read_in("de", kCaps) == "yzzy"; }))
      << read_in("de", kCaps);
  EXPECT_NE(running->err_so_far().find("farlim evdev: types for the layout de (from " +
                                       keyboard_config().string() + ")\n"),
            std::string::npos)
      << running->err_so_far();

  write_keyboard_config("XKBLAYOUT=xx\n");
  running->write_input(f1 + f1);
  ASSERT_TRUE(testing::eventually([&] { return read_in("de", kCaps) == "yzzyzyzy"; }));
  EXPECT_EQ(count_of(running->err_so_far(), "keyboard layout xx: xkbcommon cannot compile it"), 1u)
      << running->err_so_far();
  EXPECT_NE(running->err_so_far().find("; still types for the layout de (from "), std::string::npos)
      << running->err_so_far();
  running->close_input();
  EXPECT_EQ(running->finish().status, 0);

  write_keyboard_config("XKBLAYOUT=us\n");
  const std::unique_ptr<RunningProgram> told = start({"--layout=fr"});
  told->write_input(f1);
  write_keyboard_config("XKBLAYOUT=de\n");
  told->write_input(f1);
  const ProgramResult result = told->finish();
  EXPECT_EQ(
      testing::LayoutReader(keymap::parse_layout_option("fr")).read(records_of(result.out)).text,
      "zyzy");
  EXPECT_EQ(result.err, "farlim evdev: types for the layout fr (from --layout)\n");
}

// A character the layout cannot type is named once, with the first key whose definition holds it.
TEST_F(FarlimEvdevLayout, ACharacterTheLayoutCannotTypeIsNamedOnce) {
  define_now(kF1, words_of(U"\u00f1a"));
  define_now(testing::kEvdevF5, words_of(U"\u00f1b\u00f1"));
  const Typed result = typed("de", records_of(testing::keyboard_records("F1 F5 F1")), kNoLocks);
  EXPECT_EQ(result.reading.text, "aba");
  EXPECT_EQ(result.result.err,
            "farlim evdev: types for the layout de (from --layout)\n"
            "farlim evdev: the layout de cannot type \u00f1 (A4h); left out of F1's definition\n");
}

}  // namespace
}  // namespace farlim

// Key words typed through the user's layout: the table made from xkbcommon's keymap, the presses
// it gives for each word, and every character it can type read back by a display server's
// keyboard with the same layout.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_events/input_record.h"
#include "platform/keymap/keymap.h"
#include "platform/pc/cp437.h"
#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"
#include "tests/support/evdev_stream.h"
#include "tests/support/key_script.h"
#include "tests/support/xkb_reader.h"

namespace farlim::keymap {
namespace {

using testing::compiled_keymap;
using testing::typing_text;

// Each turns on one lock and leaves every other member of the state off. They serve two uses: as
// the locks a word is to be typed under, and as the locks the reader expects to find once a stream
// has ended.
constexpr ShiftState kCaps{.caps_lock = true}, kNum{.num_lock = true};


// The unsigned parameter keeps codes above 7Fh positive when they widen to a word: 82h becomes
// 0082h, with nothing in the high byte. A full word such as 1E61h has a scan code there, 1Eh, over
// the character 61h.
KeyWord character(std::uint8_t code) { return code; }  // a character word, scan code 0

// The words here go through group 0 of a one-layout table. A case passes when the presses, written
// out as text, equal the expected text, so the choice of key, its modifiers and the number of
// presses are all checked together.
TEST(KeymapTyping, EachWordIsTypedByThePressesThatGiveItInTheLayout) {
  struct Case {
    const char* layout;
    const char* what;
    KeyWord word;
    // The locks already on when the typing starts. The presses must give the word in spite of
    // them: under Caps Lock a small a needs Shift and a capital does not.
    ShiftState locks;
    // Keys are written by their place on the US keyboard or, after #, by key code, not by their
    // label in the layout. " then " parts two presses made one after the other, and "none" is
    // expected where the layout has no way to type the word.
    const char* strokes;
  };
  // The character picks the key, not the scan code in the word. Under de, 2C7Ah has the scan code
  // of the US Z key, yet the expected press is y, the place where that layout has its z. Control
  // words follow the same rule, 2C1Ah being Ctrl+y. Where no key has the letter at level 1, as
  // with Ctrl-A under ru, the PC key at the scan code's place is used.
  const Case cases[] = {
      {"us", "a letter", 0x1E61, {}, "a"},
      {"us", "a capital", 0x1E41, {}, "Shift+a"},
      {"us", "a digit", 0x0231, {}, "1"},
      {"us", "|, of the examples", character('|'), {}, "Shift+#43"},
      {"us", "~", character('~'), {}, "Shift+#41"},
      {"us", "a blank", character(' '), {}, "space"},
      {"us", "< on the main keys, not the ISO key US keyboards lack", character('<'), {},
       "Shift+#51"},
      {"us", "e-acute, which it lacks, having no AltGr", character(0x82), {}, "none"},
      {"us", "with Caps Lock on, a takes Shift", 0x1E61, kCaps, "Shift+a"},
      {"us", "with Caps Lock on, A does not", 0x1E41, kCaps, "a"},
      {"us", "with Num Lock on, 1 is still the main key", 0x0231, kNum, "1"},
      {"gb", "a letter", character('a'), {}, "a"},
      {"gb", "a digit", character('3'), {}, "3"},
      {"gb", "pound", character(0x9C), {}, "Shift+3"},
      {"gb", "#", character('#'), {}, "#43"},
      {"gb", "@", character('@'), {}, "Shift+#40"},
      {"gb", "~", character('~'), {}, "Shift+#43"},
      {"gb", "| on AltGr and `", character('|'), {}, "AltGr+#41"},
      {"gb", "e-acute: the dead acute on AltGr, then e", character(0x82), {}, "AltGr+; then e"},
      {"gb", "alpha, which it lacks", character(0xE0), {}, "none"},
      {"gb", "with Caps Lock on, a takes Shift", character('a'), kCaps, "Shift+a"},
      {"gb", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"de", "z on the key labelled Z", 0x2C7A, {}, "y"},
      {"de", "y", 0x1579, {}, "z"},
      {"de", "a digit", 0x0231, {}, "1"},
      {"de", "-, of the examples", character('-'), {}, "/"},
      {"de", ".", character('.'), {}, "#52"},
      {"de", ",", character(','), {}, "#51"},
      {"de", "| on AltGr and the ISO key", character('|'), {}, "AltGr+#86"},
      {"de", "~ on AltGr and +", character('~'), {}, "AltGr+#27"},
      {"de", "@ on AltGr and Q", character('@'), {}, "AltGr+q"},
      {"de", "{ on AltGr and 7", character('{'), {}, "AltGr+7"},
      {"de", "\\ on AltGr and sharp s", character('\\'), {}, "AltGr+-"},
      {"de", "a-umlaut", 0x2884, {}, "#40"},
      {"de", "a-circumflex: the dead circumflex, then a", character(0x83), {}, "#41 then a"},
      {"de", "^ alone: the dead circumflex, then the blank", character('^'), {}, "#41 then space"},
      {"de", "n-tilde, which it lacks", character(0xA4), {}, "none"},
      {"de", "with Caps Lock on, a takes Shift", character('a'), kCaps, "Shift+a"},
      {"de", "with Caps Lock on, a-umlaut takes Shift", character(0x84), kCaps, "Shift+#40"},
      {"de", "with Caps Lock on, a digit does not", character('1'), kCaps, "1"},
      {"de", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"de", "Ctrl-Z: Ctrl and the key labelled Z", 0x2C1A, {}, "Ctrl+y"},
      {"de", "Alt-X", 0x2D00, {}, "Alt+x"},
      {"de", "CR is Enter", 0x1C0D, {}, "enter"},
      {"de", "F1", 0x3B00, {}, "F1"},
      {"de", "Ctrl-Left", 0x7300, {}, "Ctrl+left"},
      {"de(nodeadkeys)", "z", character('z'), {}, "y"},
      {"de(nodeadkeys)", "a digit", character('1'), {}, "1"},
      {"de(nodeadkeys)", "@ on AltGr and Q", character('@'), {}, "AltGr+q"},
      {"de(nodeadkeys)", "^ by its key", character('^'), {}, "#41"},
      {"de(nodeadkeys)", "a-circumflex, which only a dead key gives", character(0x83), {}, "none"},
      {"de(nodeadkeys)", "with Caps Lock on, a-umlaut takes Shift", character(0x84), kCaps,
       "Shift+#40"},
      {"de(nodeadkeys)", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"fr", "a on the key labelled A", 0x1E61, {}, "q"},
      {"fr", "a digit takes Shift", 0x0231, {}, "Shift+1"},
      {"fr", "&", character('&'), {}, "1"},
      {"fr", "-, of the examples", character('-'), {}, "6"},
      {"fr", ".", character('.'), {}, "Shift+#51"},
      {"fr", "e-acute", character(0x82), {}, "2"},
      {"fr", "@ on AltGr and 0", character('@'), {}, "AltGr+0"},
      {"fr", "a-circumflex: the dead circumflex, then a", character(0x83), {}, "#26 then q"},
      {"fr", "n-tilde, which it lacks", character(0xA4), {}, "none"},
      {"fr", "with Caps Lock on, a digit still takes Shift", character('1'), kCaps, "Shift+1"},
      {"fr", "with Caps Lock on, e-acute by the dead acute and Shift-E, its key giving capitals",
       character(0x82), kCaps, "AltGr+m then Shift+e"},
      {"fr", "with Num Lock on, a digit is Shift and the main key, not the keypad",
       character('1'), kNum, "Shift+1"},
      {"fr", "Ctrl-A: Ctrl and the key labelled A", 0x1E01, {}, "Ctrl+q"},
      {"fr", "Alt-Q", 0x1000, {}, "Alt+a"},
      {"fr", "Ctrl-A as the character 01h", character(0x01), {}, "Ctrl+q"},
      {"ch(fr)", "z on the key labelled Z", character('z'), {}, "y"},
      {"ch(fr)", "a digit", character('1'), {}, "1"},
      {"ch(fr)", "-, of the examples", character('-'), {}, "/"},
      {"ch(fr)", "| on AltGr and 1", character('|'), {}, "AltGr+1"},
      {"ch(fr)", "e-acute", character(0x82), {}, ";"},
      {"ch(fr)", "@ on AltGr and 2", character('@'), {}, "AltGr+2"},
      {"ch(fr)", "a-circumflex: the dead circumflex, then a", character(0x83), {}, "= then a"},
      {"ch(fr)", "alpha, which it lacks", character(0xE0), {}, "none"},
      {"ch(fr)", "with Caps Lock on, a takes Shift", character('a'), kCaps, "Shift+a"},
      {"ch(fr)", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"us(intl)", "a letter", character('a'), {}, "a"},
      {"us(intl)", "a digit", character('1'), {}, "1"},
      {"us(intl)", "~ on Shift, AltGr and `, its own key being dead", character('~'), {},
       "Shift+AltGr+#41"},
      {"us(intl)", "' on AltGr, its own key being dead", character('\''), {}, "AltGr+#40"},
      {"us(intl)", "e-grave: the dead grave, then e", character(0x8A), {}, "#41 then e"},
      {"us(intl)", "e-acute on AltGr and E, one press over a dead key's two", character(0x82), {},
       "AltGr+e"},
      {"us(intl)", "alpha, which it lacks", character(0xE0), {}, "none"},
      {"us(intl)", "with Caps Lock on, a takes Shift", character('a'), kCaps, "Shift+a"},
      {"us(intl)", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"us(dvorak)", "q", character('q'), {}, "x"},
      {"us(dvorak)", "a digit", character('1'), {}, "1"},
      {"us(dvorak)", ",", character(','), {}, "w"},
      {"us(dvorak)", "-", character('-'), {}, "#40"},
      {"us(dvorak)", ".", character('.'), {}, "e"},
      {"us(dvorak)", "a-umlaut, which it lacks", character(0x84), {}, "none"},
      {"us(dvorak)", "with Caps Lock on, q takes Shift", character('q'), kCaps, "Shift+x"},
      {"us(dvorak)", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"us(dvorak)", "Ctrl-C: Ctrl and the key whose level 1 is c", 0x2E03, {}, "Ctrl+i"},
      {"ru", "a Latin letter, which it lacks", character('a'), {}, "none"},
      {"ru", "a digit", character('1'), {}, "1"},
      {"ru", ".", character('.'), {}, "/"},
      {"ru", ",", character(','), {}, "Shift+/"},
      {"ru", "-", character('-'), {}, "-"},
      {"ru", "with Caps Lock on, a digit", character('1'), kCaps, "1"},
      {"ru", "with Num Lock on, a digit is the main key", character('1'), kNum, "1"},
      {"ru", "Ctrl-A: the PC key, no key having a at level 1", 0x1E01, {}, "Ctrl+a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.what);
    // The 0 is the group. EXPECT rather than ASSERT lets the remaining cases run after one has
    // failed, and the trace set above tells which layout and word it was.
    EXPECT_EQ(
        typing_text(layout_typing(testing::typing_table_of(c.layout), c.word, 0, c.locks)),
        c.strokes);
  }
}

// The same word is asked of both groups, so a lookup that ignored the group would fail. The
// character a has a press in group 0 and none in group 1, while the Ctrl-A word still gets Ctrl+a
// in group 1, through the PC key its scan code names.
TEST(KeymapTyping, EachGroupHasATableOfItsOwn) {
  const LayoutTable& table = testing::typing_table_of("us,ru:grp:alt_shift_toggle");
  // This stops the test if the second group is absent, since the lines below ask for group 1.
  ASSERT_EQ(table.groups.size(), 2u);
  EXPECT_EQ(typing_text(layout_typing(table, character('a'), 0, {})), "a");
  EXPECT_EQ(typing_text(layout_typing(table, character('a'), 1, {})), "none");
  EXPECT_EQ(typing_text(layout_typing(table, 0x1E01, 1, {})), "Ctrl+a");
}

// A group types with AltGr where its layout has it, also when the key that gives it is another
// one in another group: right Alt is Alt in us and AltGr in de or fr beside it.
TEST(KeymapTyping, EachGroupTypesWithAltGrWhereItsLayoutHasIt) {
  struct Case {
    const char* layout;
    // Counts from 0 in the order of the names in the layout string: in "us,de" group 1 is de, and
    // in "de,us" it is us.
    std::size_t group;
    const char* what;
    KeyWord word;
    const char* strokes;
  };
  const Case cases[] = {
      {"us,de", 1, "@ on AltGr and Q", character('@'), "AltGr+q"},
      {"us,de", 1, "{ on AltGr and 7", character('{'), "AltGr+7"},
      {"us,de", 0, "@ on Shift and 2, where right Alt is Alt", character('@'), "Shift+2"},
      {"us,de", 0, "e-acute, which us lacks", character(0x82), "none"},
      {"us,fr", 1, "@ on AltGr and 0", character('@'), "AltGr+0"},
      {"de,us", 0, "@ on AltGr and Q", character('@'), "AltGr+q"},
      {"de,us", 1, "@ on Shift and 2", character('@'), "Shift+2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " group " + std::to_string(c.group) + ": " + c.what);
    const LayoutTable& table = testing::typing_table_of(c.layout);
    // The AltGr key is held once for the whole table, not per group. It is right Alt even when the
    // group being typed in is us, so the strokes must show by themselves that us does without it:
    // @ is Shift+2 there and AltGr+q in de.
    EXPECT_EQ(table.level3_key, key_code::right_alt);
    EXPECT_EQ(typing_text(layout_typing(table, c.word, c.group, {})), c.strokes);
  }
}

TEST(KeymapTyping, TheRussianLayoutTypesNoLatinLetter) {
  const LayoutTable& table = testing::typing_table_of("ru");
  // Each lock state has its own row of characters, so a letter missing in one row says nothing
  // about the others.
  for (std::size_t locks = 0; locks < kLockStates; ++locks)
    for (const char* letters : {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"})
      for (const char* letter = letters; *letter; ++letter) {
        // A count of 0 is how the table marks a character it has no presses for. The cast gives an
        // index that cannot be negative, whatever the sign of char.
        EXPECT_EQ(table.groups[0].characters[locks][static_cast<unsigned char>(*letter)].count, 0)
            << *letter;
      }
}

// Under us the typing is the PC keyboard's: every word its table gives is typed as stroke_of
// types it today, in every state of the locks.
TEST(KeymapTyping, UnderUsEveryWordIsTypedAsThePcKeyboardTypesIt) {
  const LayoutTable& table = testing::typing_table_of("us");
  // Key code 0 stands for no such key, so this also shows that no stroke under us can call for
  // AltGr.
  EXPECT_EQ(table.level3_key, 0) << "the US layout has no AltGr";
  for (KeyCode key = 0; key < 128; ++key)
    for (unsigned bits = 0; bits < testing::shift_states::kEveryState; ++bits) {
      const ShiftState state = testing::shift_states::state_of_bits(bits);
      const std::optional<KeyWord> word = bios_key_word(key, state);
      if (!word) continue;
      // Only the locks are handed on. Shift, Ctrl and Alt are what the typing has to find out from
      // the word: with Shift and Caps Lock both on, the A key gives 1E61h, and from that word and
      // Caps Lock alone the answer must again be Shift and a.
      const ShiftState locks{.caps_lock = state.caps_lock, .num_lock = state.num_lock};
      SCOPED_TRACE("key " + std::to_string(key) + " state " + std::to_string(bits));
      // The comparison is with this stroke and not with the loop's own key and state, because more
      // than one press may give the same word and stroke_of settles on one of them.
      const std::optional<KeyStroke> today = stroke_of(*word, locks);
      const std::optional<LayoutTyping> typing = layout_typing(table, *word, 0, locks);
      // Both optionals are dereferenced below, which is undefined when they are empty, so the test
      // must stop here if either is.
      ASSERT_TRUE(today && typing);
      ASSERT_EQ(typing->count, 1);
      // Members not named in the braces keep their defaults, so the equality also demands that the
      // typing sets nothing beyond the key and these three modifiers.
      EXPECT_EQ(typing->strokes[0], (LayoutStroke{.key = today->key, .shift = today->shift,
                                                  .ctrl = today->ctrl, .alt = today->alt}));
    }
}

// The reader gives its text in UTF-8, so a code must be turned into that before the two can be
// compared: 84h becomes a-umlaut, two bytes long.
std::string glyph(std::uint8_t code) {
  std::string text;
  append_utf8(text, cp437_to_unicode(code));
  return text;
}

// The records that turn the locks on, as the user's own keys did before the typing.
std::vector<InputRecord> lock_records(std::size_t locks) {
  // Bit 0 of the number is Caps Lock and bit 1 Num Lock, so 3 gives both presses, Caps Lock first,
  // and 0 gives none.
  LayoutTyping presses;
  if (locks & 1) presses.strokes[presses.count++] = {.key = key_code::caps_lock};
  if (locks & 2) presses.strokes[presses.count++] = {.key = key_code::num_lock};
  // No stroke here uses AltGr, so 0 is passed for its key.
  return testing::typing_records(presses, 0);
}

// Every character a table can type, its presses sent as key records after the locks were
// turned on, is that character to a display server with the same layout, and changes no lock.
TEST(KeymapTyping, EveryCharacterATableTypesReadsBackAsItselfWithTheLocksUnchanged) {
  for (const char* layout : testing::kTestedLayouts) {
    const LayoutTable& table = testing::typing_table_of(layout);
    // The reader is built from the same layout names as the table, so both sides speak of one
    // layout.
    const testing::LayoutReader reader(compiled_keymap(layout).names());
    for (std::size_t locks = 0; locks < kLockStates; ++locks) {
      // These bits must match those in lock_records and the order of the table's rows. If they
      // parted, characters would be typed for one lock state and read in another.
      const ShiftState user_locks{.caps_lock = (locks & 1) != 0, .num_lock = (locks & 2) != 0};
      for (unsigned code = 0; code < 256; ++code) {
        const LayoutTyping& typing = table.groups[0].characters[locks][code];
        if (typing.count == 0) continue;
        SCOPED_TRACE(std::string(layout) + " locks " + std::to_string(locks) + ": " +
                     glyph(static_cast<std::uint8_t>(code)) + " by " + typing_text(typing));
        // The lock presses have to come first, as the typing was chosen for locks already on.
        // Under de with locks 1, small a is sent as Caps Lock pressed and released, then Shift and
        // a, and reads back as a.
        std::vector<InputRecord> records = lock_records(locks);
        const std::vector<InputRecord> keys = testing::typing_records(typing, table.level3_key);
        records.insert(records.end(), keys.begin(), keys.end());
        const testing::LayoutReading reading = reader.read(records, user_locks);
        EXPECT_EQ(reading.text, glyph(static_cast<std::uint8_t>(code)));
        EXPECT_EQ(reading.faults, "");
      }
      // The loop above skips what a table cannot type, so an empty table would pass it. Requiring
      // the ten digits in every lock state closes that gap.
      for (char digit = '0'; digit <= '9'; ++digit)
        EXPECT_NE(table.groups[0].characters[locks][static_cast<unsigned char>(digit)].count, 0)
            << layout << " locks " << locks << " types no " << digit;
    }
  }
}

// The reader later tests read the filter's output with: what it makes of streams, and the
// faults it reports.
TEST(LayoutReader, ReadsAStreamAsADisplayServerWithTheLayoutDoes) {
  struct Case {
    const char* what;
    std::vector<InputRecord> records;
    // The locks expected at the end of the stream, not those it starts with: "caps a" is faultless
    // with kCaps and reports Caps Lock left on with none.
    ShiftState user_locks;
    const char* text;
    // Each fault ends in "; " and they are joined in the order reported; a faultless stream gives
    // an empty text.
    const char* faults;
  };
  // In a script a bare name is a press and a release, + after it a press alone and - a release
  // alone.
  const auto keys = [](const char* script) {
    return testing::records_of(testing::keyboard_records(script));
  };
  // Builds one bare key record with no report after it, which lets the cases below place the
  // reports themselves, or leave them out.
  const auto key = [](KeyCode code, std::int32_t value) {
    return InputRecord{1000, 0, evdev::kKey, code, value};
  };
  const InputRecord report{1000, 0, evdev::kSynchronize, evdev::kReport, 0};
  const Case cases[] = {
      {"letters", keys("h a l l o"), {}, "hallo", ""},
      {"the key labelled Z", keys("y"), {}, "z", ""},
      {"AltGr and Q", keys("ralt+ q ralt-"), {}, "@", ""},
      {"a dead key and a letter", keys("#41 a"), {}, "\u00e2", ""},
      {"Shift and a-umlaut", keys("shift+ #40 shift-"), {}, "\u00c4", ""},
      {"Enter", keys("enter"), {}, "\n", ""},
      {"Ctrl and the key labelled Z", keys("ctrl+ y ctrl-"), {}, "<^z>", ""},
      {"Alt and F1", keys("alt+ F1 alt-"), {}, "<~F1>", ""},
      {"F1", keys("F1"), {}, "<F1>", ""},
      {"Caps Lock the user turned on", keys("caps a"), kCaps, "A", ""},
      {"Caps Lock left on", keys("caps a"), {}, "A", "Caps Lock left on; "},
      {"Num Lock turned off by the typing", keys("a"), kNum, "a", "Num Lock left off; "},
      {"a key pressed twice", keys("a+ a+ a-"), {}, "aa", "a pressed twice; "},
      {"a release of a key not down", keys("a-"), {}, "", "a released, not down; "},
      {"a key left down", keys("a+"), {}, "a", "a left down; "},
      {"two keys in one report",
       {key(key_code::a, 1), key(key_code::q + 1, 1), report, key(key_code::a, 0), report,
        key(key_code::q + 1, 0), report},
       {}, "aw", "two key records in one report; "},
      {"the stream ends inside a report", {key(key_code::a, 1), key(key_code::a, 0)}, {}, "a",
       "two key records in one report; the stream ends inside a report; "},
  };
  // One reader serves every case, so each reading must start afresh: the key left down in one case
  // may not show up in the next.
  const testing::LayoutReader reader(compiled_keymap("de").names());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::LayoutReading reading = reader.read(c.records, c.user_locks);
    EXPECT_EQ(reading.text, c.text);
    EXPECT_EQ(reading.faults, c.faults);
  }
}

// Ctrl and Alt words as reading gives them on every key are typed by presses that read back as
// the same words: typing and reading agree.
TEST(KeymapTyping, EveryCtrlAndAltWordReadIsTypedByPressesThatReadAsIt) {
  for (const char* layout : testing::kTestedLayouts) {
    const Keymap& keymap = compiled_keymap(layout);
    const LayoutTable& table = testing::typing_table_of(layout);
    for (const ShiftState held : {ShiftState{.ctrl = true}, ShiftState{.alt = true},
                                  ShiftState{.shift = true, .ctrl = true}}) {
      for (KeyCode key = 1; key < 128; ++key) {
        // A new state for each key, so that only the modifiers fed here are in force and no
        // earlier key has left its mark.
        KeymapState keys(keymap);
        if (held.shift) keys.feed(key_code::left_shift, 1);
        if (held.ctrl) keys.feed(key_code::left_ctrl, 1);
        if (held.alt) keys.feed(key_code::left_alt, 1);
        // press_of reads the key without feeding it, so the key itself never changes the state.
        const std::optional<KeyWord> word = layout_key_word(keys.press_of(key));
        if (!word) continue;
        SCOPED_TRACE(std::string(layout) + ": key " + std::to_string(key));
        const std::optional<LayoutTyping> typing = layout_typing(table, *word, 0, {});
        ASSERT_TRUE(typing);
        ASSERT_EQ(typing->count, 1);
        const LayoutStroke& stroke = typing->strokes[0];
        // The stroke's own modifiers are held here, not those of the outer loop, since typing may
        // pick other presses for the word. Only the word must agree: under de, Ctrl with y reads
        // as 2C1Ah, that word is typed as Ctrl+y, and this reads as 2C1Ah again.
        KeymapState again(keymap);
        if (stroke.shift) again.feed(key_code::left_shift, 1);
        if (stroke.ctrl) again.feed(key_code::left_ctrl, 1);
        if (stroke.alt) again.feed(key_code::left_alt, 1);
        EXPECT_EQ(layout_key_word(again.press_of(stroke.key)), word);
      }
    }
  }
}

}  // namespace
}  // namespace farlim::keymap

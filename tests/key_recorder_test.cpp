/*
 * Runs typed bytes through a KeyReplacer with a KeyRecorder attached, over a machine image that
 * holds the loaded engine, and checks what a recording leaves behind. The record key starts a
 * recording, the next key is the one to define, and what is then sent to the command becomes its
 * definition when the record key comes again. Each case lays out the definition area first, feeds
 * its reads in order and may change the area just before the last one. The bytes for the command,
 * the bells for the user and the stored definitions are then compared. A separate test shrinks the
 * area between the keys and the closing record key.
 */
#include "resident/key_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "engine/engine_block.h"
#include "platform/machine/placement.h"
#include "platform/pc/pc_memory.h"
#include "resident/key_replacer.h"
#include "tests/support/area_check.h"
#include "tests/support/key_files.h"
#include "tests/support/machine_fixture.h"

namespace farlim {
namespace {

using testing::define;
using testing::typed_text;
using testing::Definition;
using testing::definition_of;

// Extended keys have the scan code in the high byte and 0 in the low one. F12 has no key word
// here: it occurs only as bytes, and as a record key it has its own RecordKey::f12().
constexpr KeyWord kF1 = 0x3B00, kF5 = 0x3F00, kF6 = 0x4000, kEnter = 0x1C0D, kAltR = 0x1300;
const std::string kF12 = "\x1b[24~", kF5Typed = "\x1b[15~", kF6Typed = "\x1b[17~",
                  kF1Typed = "\x1bOP";
// The marks that a terminal puts round pasted text in bracketed paste mode. They go on to the
// command but not into the definition, and a record key between them does not end the recording.
const std::string kPasteStart = "\x1b[200~", kPasteEnd = "\x1b[201~";

struct RecordCase {
  const char* name;
  // How the bytes are split must not matter: TypedKeys and AllInOneRead send the same bytes and
  // expect the same result.
  std::vector<std::string> reads;  // one typed() each
  std::string to_command;
  // A recording that is stored, even an empty one, rings four bells in all, and one that cannot be
  // stored rings five. Running out of room while keys are recorded adds three more. Cancelling
  // leaves a single bell.
  std::string bells;
  // A case that does not set this still checks something: that F5 has no definition at the end.
  Definition f5 = {};  // F5's definition afterwards (empty: none)
  std::function<void(EngineBlock&)> lay = [](EngineBlock&) {};
  RecordKey record_key = RecordKey::f12();
  bool farlim1_holds_the_lock = false;
  // Done to the area before the last read (another program at work during the recording).
  std::function<void(EngineBlock&)> meanwhile = [](EngineBlock&) {};
  // The last read leaves the engine block and the definition segment exactly as they were.
  bool last_read_changes_nothing = false;
  Definition f6 = {};  // F6's definition afterwards
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

// A real machine image with the engine loaded and F1 defined as "dir" and Enter; a session's
// replacer and recorder over it, reading and writing the image as another process has it.
class Recording : public ::testing::TestWithParam<RecordCase> {
 protected:
  // The comma operator loads the engine before the image is taken. This also relies on fixture_
  // being declared before image_, since members are initialised in the order of their declaration.
  Recording() : image_((fixture_.load_engine(), fixture_.image())) {
    Definition dir = typed_text("dir");
    dir.push_back(kEnter);
    define(block(), kF1, dir);
  }
  // Every block made here works on the same image_, so what one of them writes is seen through the
  // others, and by the replacer and the recorder.
  EngineBlock block() { return EngineBlock(image_, placement::kEngineSegment); }

  testing::MachineFixture fixture_;
  MachineImage image_;
};

TEST_P(Recording, StoresWhatWasSentAsTheKeysDefinition) {
  const RecordCase& c = GetParam();
  EngineBlock area = block();
  c.lay(area);
  // A layout that is itself faulty would make the checks after the recording meaningless, so the
  // test stops here.
  ASSERT_EQ(testing::area_fault(area), std::nullopt);
  // Kept for the end: typing F1 during a recording sends its definition into F5's, and F1 itself
  // must stay as it was.
  const Definition f1 = definition_of(area, kF1);

  KeyReplacer replacer(image_, nullptr, [] { return false; });
  // Stands in for the lock. False means that the store was not run at all; true means only that it
  // ran, not that it could write anything, as the case of the unloaded engine shows.
  KeyRecorder recorder(image_, c.record_key, [&c](const std::function<void()>& store) {
    if (c.farlim1_holds_the_lock) return false;
    store();
    return true;
  });
  replacer.record_with(recorder);
  std::string to_command, to_user;
  testing::EngineMemory before_last_read;
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    if (i + 1 == c.reads.size()) {
      c.meanwhile(area);
      // Taken after meanwhile, so that the comparison at the end shows only what the last read
      // changed and not what the other program did.
      before_last_read = testing::engine_memory(area);
    }
    const std::string& read = c.reads[i];
    replacer.typed({reinterpret_cast<const std::uint8_t*>(read.data()), read.size()}, to_command,
                   to_user);
  }

  EXPECT_EQ(to_command, c.to_command);
  EXPECT_EQ(to_user, c.bells);
  EXPECT_EQ(definition_of(area, kF5), c.f5);
  EXPECT_EQ(definition_of(area, kF6), c.f6);
  EXPECT_EQ(definition_of(area, kF1), f1);
  // Some of these cases put the area out of order on purpose, so it is compared with the snapshot
  // instead of being checked for faults.
  if (c.last_read_changes_nothing)
    EXPECT_EQ(testing::difference(testing::engine_memory(area), before_last_read), "");
  else
    EXPECT_EQ(testing::area_fault(area), std::nullopt);
}

// An area with room for `words` key words in a definition: as a merge leaves it, at least one
// filler word stays after the definition and its end.
std::function<void(EngineBlock&)> room_for(std::uint16_t words) {
  return [words](EngineBlock& b) {
    // The 2 is the definition's end and the filler word. room_for(2) sets 4 free words: two keys,
    // the end and the filler. room_for(0) sets 2, where an empty recording can still be stored but
    // no key fits.
    b.set_word(engine_field::free_words, static_cast<std::uint16_t>(words + 2));
    rebuild_free_area(b);
  };
}
// F5 defined as "old", then room for `words`.
std::function<void(EngineBlock&)> f5_old_and_room_for(std::uint16_t words) {
  return [words](EngineBlock& b) {
    // Defined first, while there is room for it. The words that "old" takes up do not count as
    // room for a new recording: with room_for(0), the two keys of "xy" do not fit although "old"
    // has three.
    define(b, kF5, typed_text("old"));
    room_for(words)(b);
  };
}

// Each word is the scan code and then the character: 26h and 'l' (6Ch), 1Fh and 's' (73h).
const Definition kLs{0x266C, 0x1F73, kEnter};

INSTANTIATE_TEST_SUITE_P(
    Steps, Recording,
    ::testing::Values(
        RecordCase{"TypedKeys", {kF12, kF5Typed, "l", "s", "\r", kF12}, "ls\r", "\a\a\a\a", kLs},
        RecordCase{"AllInOneRead", {kF12 + kF5Typed + "ls\r" + kF12}, "ls\r", "\a\a\a\a", kLs},
        RecordCase{"AReplacedKeyAsItsDefinitionWasSent",
                   {kF12, kF5Typed, kF1Typed, kF12},
                   "dir\r",
                   "\a\a\a\a",
                   {0x2064, 0x1769, 0x1372, kEnter}},
        RecordCase{"TheRecordKeyInPlaceOfTheKeyCancels", {kF12, kF12, "x", kF5Typed}, "x"
                   "\x1b[15~", "\a", {}},
        RecordCase{"AnEmptyRecordingTakesTheDefinitionAway",
                   {kF12, kF5Typed, kF12, kF5Typed},
                   "\x1b[15~",
                   "\a\a\a\a",
                   {},
                   [](EngineBlock& b) { define(b, kF5, typed_text("old")); }},
        RecordCase{"ARecordingReplacesTheOldDefinition",
                   {kF12, kF5Typed, "new", kF12},
                   "new",
                   "\a\a\a\a",
                   typed_text("new"),
                   [](EngineBlock& b) { define(b, kF5, typed_text("old")); }},
        RecordCase{"PastedTextIsRecordedButARecordKeyInItIsText",
                   {kF12, kF5Typed, kPasteStart + "a" + kF12 + "b" + kPasteEnd, kF12},
                   kPasteStart + "a" + kF12 + "b" + kPasteEnd,
                   "\a\a\a\a",
                   typed_text("ab")},
        RecordCase{"BytesWithoutAKeyWordGoOnUnrecorded",
                   {kF12, kF5Typed, "a\xE2\x82\xAC" "b", kF12},
                   "a\xE2\x82\xAC" "b",
                   "\a\a\a\a",
                   typed_text("ab")},
        RecordCase{"AFullAreaStopsTheRecordingWithThreeBellsOnce",
                   {kF12, kF5Typed, "abcd", kF12},
                   "abcd",
                   "\a\a\a\a\a\a\a",
                   typed_text("ab"),
                   [](EngineBlock& b) {
                     // The fourth word stays filler. Of "abcd", 'a' and 'b' are kept, 'c' rings
                     // the three bells and 'd' rings none, which makes seven with the usual four.
                     b.set_word(engine_field::free_words, 4);  // two words and the end fit
                     rebuild_free_area(b);
                   }},
        // One key too many: the key that does not fit is left out, the rest stored.
        RecordCase{"ARecordingOneKeyLongerThanTheRoom",
                   {kF12, kF5Typed, "abc", kF12},
                   "abc",
                   "\a\a\a\a\a\a\a",
                   typed_text("ab"),
                   room_for(2)},
        RecordCase{.name = "NothingOfTheRecordingFitsAndTheKeyKeepsItsDefinition",
                   .reads = {kF12, kF5Typed, "xy", kF12},
                   .to_command = "xy",
                   .bells = "\a\a\a\a\a\a\a\a",
                   .f5 = typed_text("old"),
                   .lay = f5_old_and_room_for(0),
                   .last_read_changes_nothing = true},
        // A farlim1 made the area smaller after the keys were recorded.
        RecordCase{.name = "NothingFitsAnyMoreWhenTheRecordKeyComes",
                   .reads = {kF12, kF5Typed, "xy", kF12},
                   .to_command = "xy",
                   .bells = "\a\a\a\a\a",
                   .f5 = typed_text("old"),
                   .lay = [](EngineBlock& b) { define(b, kF5, typed_text("old")); },
                   .meanwhile = room_for(0),
                   .last_read_changes_nothing = true},
        RecordCase{"AnEmptyRecordingInAFullAreaStillTakesTheDefinitionAway",
                   {kF12, kF5Typed, kF12},
                   "",
                   "\a\a\a\a",
                   {},
                   f5_old_and_room_for(0)},
        // The second recording starts afresh: it is empty on purpose, not cut off.
        RecordCase{.name = "TwoRecordingsTheFirstPastTheRoom",
                   .reads = {kF12, kF5Typed, "abc", kF12, kF12, kF6Typed, kF12},
                   .to_command = "abc",
                   .bells = "\a\a\a\a\a\a\a\a\a\a\a",
                   .f5 = typed_text("ab"),
                   .lay =
                       [](EngineBlock& b) {
                         // The second recording is empty and so takes this definition away. The
                         // bells add up to 4 + 3 for the first recording and 4 for the second, 11
                         // in all.
                         define(b, kF6, typed_text("old"));
                         room_for(2)(b);
                       }},
        // The lock was taken, but the store cannot be made: three bells, nothing changed.
        RecordCase{.name = "TheEngineUnloadedDuringTheRecording",
                   .reads = {kF12, kF5Typed, "ls", kF12},
                   .to_command = "ls",
                   .bells = "\a\a\a\a\a",
                   .meanwhile =
                       [](EngineBlock& b) {
                         // A real-mode interrupt vector takes four bytes in segment 0, the offset
                         // word before the segment word. Pointing it back at the BIOS unhooks the
                         // engine while its block stays in memory.
                         const Offset vector = pc::kKeyboardVector * 4;
                         b.memory().write_word(0, vector, pc::kBiosKeyboardOffset);
                         b.memory().write_word(0, vector + 2, pc::kBiosKeyboardSegment);
                       },
                   .last_read_changes_nothing = true},
        RecordCase{.name = "TheAreasBoundsOutOfPlaceDuringTheRecording",
                   .reads = {kF12, kF5Typed, "ls", kF12},
                   .to_command = "ls",
                   .bells = "\a\a\a\a\a",
                   .meanwhile =
                       [](EngineBlock& b) { b.set_word(engine_field::data_end, 0x0100); },
                   .last_read_changes_nothing = true},
        RecordCase{"NothingIsStoredWhileAFarlim1HoldsTheLock",
                   {kF12, kF5Typed, "ls\r", kF12},
                   "ls\r",
                   "\a\a\a\a\a",
                   {},
                   [](EngineBlock&) {},
                   RecordKey::f12(),
                   true},
        RecordCase{"ARecordKeyOfTheTable",
                   {"\x1br", kF5Typed, "q", kF12, "\x1br"},
                   "q" + kF12,
                   "\a\a\a\a",
                   typed_text("q"),
                   [](EngineBlock&) {},
                   RecordKey::of_key(kAltR)}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// The area shrinks under a recording (a farlim1 loads a larger file meanwhile): what fits at
// the store is stored.
TEST(RecordingUnderALoad, StoresWhatFitsWhenTheRecordKeyComes) {
  testing::MachineFixture fixture;
  fixture.load_engine();
  MachineImage image = fixture.image();
  EngineBlock block(image, placement::kEngineSegment);
  KeyReplacer replacer(image, nullptr, [] { return false; });
  KeyRecorder recorder(image, RecordKey::f12(), [](const std::function<void()>& store) {
    store();
    return true;
  });
  replacer.record_with(recorder);
  std::string to_command, to_user;
  // 14 is 5 bytes for F12, 5 for F5 and 4 for "abcd". The joined string is a temporary that lives
  // until this call returns, so the bytes can be read only during the call.
  replacer.typed({reinterpret_cast<const std::uint8_t*>((kF12 + kF5Typed + "abcd").data()), 14},
                 to_command, to_user);
  // All four keys had room when they were typed. Now two keys, the end and a filler word are left,
  // so the store has to measure the room again and cut the recording to "ab".
  block.set_word(engine_field::free_words, 4);
  rebuild_free_area(block);
  replacer.typed({reinterpret_cast<const std::uint8_t*>(kF12.data()), kF12.size()}, to_command,
                 to_user);
  // The usual four bells: shortening the recording at the store does not ring the three that a
  // full area rings during the typing.
  EXPECT_EQ(to_user, "\a\a\a\a");
  EXPECT_EQ(definition_of(block, kF5), typed_text("ab"));
  EXPECT_EQ(testing::area_fault(block), std::nullopt);
}

}  // namespace
}  // namespace farlim

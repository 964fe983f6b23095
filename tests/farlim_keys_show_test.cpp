// farlim-keys show as a user runs it, over a real machine image with the example definitions
// loaded: exactly what a dump of the file that save would write prints, and what show and edit
// say where there is nothing to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/definition_area.h"
#include "tests/support/farlim_keys_live.h"
#include "tests/support/key_files.h"

namespace farlim {
namespace {

using testing::FarlimKeysLive;
using testing::has;
using testing::has_line;
using testing::kF1Pwd;
using testing::ProgramResult;
namespace fs = std::filesystem;

TEST_F(FarlimKeysLive, ShowOfTheExampleIsTheDumpOfWhatSaveWrites) {
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  ASSERT_EQ(farlim1({"E:SAVED.KDF", "/s"}).status, 0);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "saved.kdf").string()}).out);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "FIRST.KDF").string()}).out);
}

// Save compacts what the area holds: a definition that two slots share is written twice, a slot
// whose definition is empty is left out, and one that runs to the area end without its end gets
// one. Show must give exactly what a dump of that file gives.
TEST_F(FarlimKeysLive, ShowOfAnAreaThatSaveCompactsIsTheDumpOfWhatSaveWrites) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Segment area = block.defs_segment();
    const Offset f1 = image.read_word(area, *slot_of_key(0x3B00));
    Offset f1_end = f1;
    while (image.read_word(area, f1_end) != kDefinitionEnd)
      f1_end = static_cast<Offset>(f1_end + 2);
    image.write_word(area, *slot_of_key('x'), f1);                    // shares F1's definition
    image.write_word(area, *slot_of_key('y'), f1_end);                // empty
    image.write_word(area, *slot_of_key('z'), static_cast<Offset>(block.area_end() - 2));  // no end
  }
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 0) << shown.err;
  ASSERT_EQ(farlim1({"E:SAVED.KDF", "/s"}).status, 0);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "saved.kdf").string()}).out);
  EXPECT_TRUE(has_line(shown.out, "x = \"ls -l\" CR")) << shown.out;
  EXPECT_TRUE(has_line(shown.out, "z = <FEFE>")) << shown.out;
  EXPECT_FALSE(has("\n" + shown.out, "\ny = ")) << shown.out;
}

// A definition whose last word lies right before area_end, with no definition end and no area
// end marker after it (the marker's word overwritten): save takes it as far as area_end and
// ends it once; show gives it once, as the dump of that file.
TEST_F(FarlimKeysLive, ADefinitionRunningToTheAreaEndIsShownOnceWithOneEnd) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Segment area = block.defs_segment();
    const Offset area_end = block.area_end();
    image.write_word(area, static_cast<Offset>(area_end - 4), us_key_word('q'));
    image.write_word(area, static_cast<Offset>(area_end - 2), us_key_word('r'));
    image.write_word(area, area_end, us_key_word('s'));  // past the area: not read
    image.write_word(area, *slot_of_key('z'), static_cast<Offset>(area_end - 4));
  }
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(has_line(shown.out, "z = q r")) << shown.out;
  EXPECT_EQ(shown.out.find("\nz = "), shown.out.rfind("\nz = ")) << shown.out;
  ASSERT_EQ(farlim1({"E:SAVED.KDF", "/s"}).status, 0);
  EXPECT_EQ(shown.out, keys({"dump", (files() / "saved.kdf").string()}).out);
  const ProgramResult checked = keys({"check", (files() / "saved.kdf").string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
}

// Every slot shares one long definition: a file would hold it once for each, far past 64 KB, as
// save refuses too. Show says so; edit never opens a text.
TEST_F(FarlimKeysLive, AnAreaTooLargeForAFileIsNeitherShownNorEdited) {
  {
    MachineImage image = machine.image();
    EngineBlock block = machine.block(image);
    const Offset shared = testing::define(block, 'a', testing::Definition(100, 0x1E61));
    for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
      image.write_word(block.defs_segment(), slot, shared);
  }
  const std::vector<std::uint8_t> image = machine.image_bytes();
  const std::string too_large =
      "farlim-keys: the definitions would make a key definition file of 64 KB or more\n";
  const ProgramResult shown = show();
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, too_large);
  EXPECT_EQ(shown.out, "");
  const ProgramResult edited =
      edit({"EDITOR=" + script("ed", "touch \"$(dirname \"$0\")/opened\"")});
  EXPECT_EQ(edited.status, 1);
  EXPECT_TRUE(has(edited.err, too_large)) << edited.err;
  EXPECT_FALSE(fs::exists(machine.dir() / "opened"));
  EXPECT_TRUE(left_in_temporary().empty());
  EXPECT_TRUE(machine.image_bytes() == image);
}

// Standard output that takes nothing: the text is not silently lost.
TEST_F(FarlimKeysLive, ShowToAFullDeviceSaysSo) {
  const ProgramResult shown =
      testing::run_program("/bin/sh", {"-c", "exec \"$0\" show > /dev/full", FARLIM_KEYS_PATH},
                           environment({}), machine.dir());
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "farlim-keys: cannot write the text to standard output\n");
}

// No image, or an image whose interrupt 16h names no engine: farlim1's own message, status 2,
// and an edit makes no temporary.
TEST_F(FarlimKeysLive, WithoutTheEngineBothSayWhatFarlim1Says) {
  const fs::path fresh = machine.dir() / "fresh";
  { MachineImage created(fresh.string(), MachineImage::Mode::create_if_absent, false); }
  for (const fs::path& image : {machine.dir() / "none", fresh}) {
    SCOPED_TRACE(image.string());
    const std::string at = "FARLIM_MACHINE=" + image.string();
    const ProgramResult from_farlim1 =
        testing::run_program(FARLIM1_PATH, {"/d"}, {at}, machine.dir());
    ASSERT_TRUE(has(from_farlim1.out, "FARLIM not loaded - execution terminated"));
    const ProgramResult shown = keys({"show"}, {at});
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.err, "farlim-keys: FARLIM not loaded - execution terminated\n");
    EXPECT_EQ(shown.out, "");
    const ProgramResult edited = keys({"edit"}, {at, "EDITOR=" + script("ed", kF1Pwd)});
    EXPECT_EQ(edited.status, 2);
    EXPECT_TRUE(has(edited.err, "farlim-keys: FARLIM not loaded - execution terminated\n"));
    EXPECT_TRUE(left_in_temporary().empty());
  }
  EXPECT_FALSE(fs::exists(machine.dir() / "none"));
}

}  // namespace
}  // namespace farlim

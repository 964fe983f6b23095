#include "files/save.h"

#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "driver/control_run.h"
#include "engine/definition_area.h"

namespace farlim {
namespace {

// FCB fields beyond the name that the transfers use.
constexpr Offset kFcbRecordSize = 0x0E;
constexpr Offset kFcbRandomLow = 0x21;
constexpr Offset kFcbRandomHigh = 0x23;

constexpr std::uint16_t kScratchParagraphs = 0x31;  // the slot table's place below the image
constexpr std::uint8_t kDiskFull = 1;
// The largest file whose offsets and size fit in a word, as the readers take them.
constexpr std::uint32_t kLargestFile = 0xFFFF;

constexpr std::string_view kToMenu = "- please hit any key to return to menu";
constexpr ScreenEntry kOpenError[] = {entry(20, 20, kTextAttribute, "OPEN ERROR")};
constexpr ScreenEntry kInsufficientSpace[] = {entry(17, 20, kTextAttribute, "INSUFFICIENT SPACE "),
                                              entry(39, 20, kTextAttribute, kToMenu)};
constexpr ScreenEntry kWriteError[] = {entry(20, 20, kTextAttribute, "WRITE ERROR")};
constexpr ScreenEntry kCloseError[] = {entry(20, 20, kTextAttribute, "CLOSE ERROR")};
constexpr ScreenEntry kSaved[] = {entry(20, 24, kTextAttribute, "File saved "),
                                  entry(32, 24, kTextAttribute, kToMenu)};

enum class Written { saved, open_error, insufficient_space, write_error, close_error };

// A definition as far as it lies in the area: the bytes of its key words, and whether its
// definition end follows them before the area end.
struct Measured {
  std::uint32_t key_bytes = 0;
  bool ended = false;
};

Measured measure(const Memory& memory, Segment area, Offset start, std::uint32_t area_end) {
  for (std::uint32_t at = start; at + 2 <= area_end; at += 2)
    if (memory.read_word(area, static_cast<Offset>(at)) == kDefinitionEnd)
      return {at - start, true};
  const std::uint32_t words = area_end > start ? (area_end - start) / 2 : 0;
  return {2 * words, false};
}

class KeyFileWriter {
 public:
  KeyFileWriter(Platform& platform, EngineBlock block, Segment scratch, Segment fcb)
      : platform_(platform), block_(block), scratch_(scratch), fcb_(fcb) {}

  Written write() {
    if (platform_.create_file(fcb_, kEngineFcbOffset) != 0) return Written::open_error;
    build_scratch_table();
    platform_.write_word(fcb_, kEngineFcbOffset + kFcbRecordSize, 1);
    platform_.write_word(fcb_, kEngineFcbOffset + kFcbRandomHigh, 0);
    if (const Written walked = write_definitions(); walked != Written::saved) return walked;
    if (transfer(scratch_, 0, 0, kFileTableBytes) != 0) return Written::write_error;
    if (platform_.close_file(fcb_, kEngineFcbOffset) != 0) return Written::close_error;
    return Written::saved;
  }

 private:
  void build_scratch_table() {
    platform_.write_word(scratch_, 0, kHeaderWord);
    for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
      platform_.write_word(scratch_, slot, 0);
  }

  std::uint8_t transfer(Segment segment, Offset offset, std::uint32_t file_offset,
                        std::uint32_t count) {
    platform_.set_disk_transfer_address(segment, offset);
    platform_.write_word(fcb_, kEngineFcbOffset + kFcbRandomLow,
                         static_cast<std::uint16_t>(file_offset));
    return platform_.random_block_write(fcb_, kEngineFcbOffset, static_cast<std::uint16_t>(count))
        .result;
  }

  // One write per definition straight from the area, at the running file offset. A definition
  // is read only up to the area end; one whose end is not there gets a definition end written
  // after what lies in the area (the scratch table's header word is FFFFh), so that the file
  // holds only definitions that end.
  Written write_definitions() {
    const Segment area = block_.defs_segment();
    const std::uint32_t area_end = block_.area_end();
    std::uint32_t next = kFileTableBytes;
    for (Offset slot = next_defined_slot(platform_, area, 0); slot != kSlotTableEnd;
         slot = next_defined_slot(platform_, area, slot)) {
      const Offset start = platform_.read_word(area, slot);
      const Measured definition = measure(platform_, area, start, area_end);
      if (definition.key_bytes == 0 && !definition.ended) continue;  // nothing of it in the area
      const std::uint32_t length = definition.key_bytes + 2;
      if (next + length > kLargestFile) return Written::insufficient_space;  // no offset for it
      platform_.write_word(scratch_, slot, static_cast<std::uint16_t>(next));
      const std::uint32_t from_area = definition.ended ? length : definition.key_bytes;
      std::uint8_t result = transfer(area, start, next, from_area);
      if (result == 0 && !definition.ended) result = transfer(scratch_, 0, next + from_area, 2);
      if (result == kDiskFull) return Written::insufficient_space;
      if (result != 0) return Written::write_error;
      next += length;
    }
    return Written::saved;
  }

  Platform& platform_;
  EngineBlock block_;
  Segment scratch_;
  Segment fcb_;
};

}  // namespace

bool save_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      std::uint16_t request_mode, Segment image_segment) {
  const std::uint16_t mode = request_mode;
  FileDialog dialog(platform, block, save_dialog, state);
  if (mode != kRequestCommandLine) dialog.begin();  // save honours no stop: always named
  KeyFileWriter writer(platform, block, static_cast<Segment>(image_segment - kScratchParagraphs),
                       dialog.fcb_segment());
  for (;;) {
    switch (writer.write()) {
      case Written::saved:
        if (mode == kRequestCommandLine) {
          dialog.command_line_finish();
        } else {
          show_list(platform, kSaved);
          read_raw_key(platform);
        }
        return true;
      case Written::open_error:
        dialog.error_entry(kOpenError);
        break;
      case Written::write_error:
        dialog.error_entry(kWriteError);
        break;
      case Written::insufficient_space:
        dialog.show_error(kInsufficientSpace);
        read_raw_key(platform);
        return false;
      case Written::close_error:
        dialog.show_error(kCloseError);
        read_raw_key(platform);
        return false;
    }
  }
}

}  // namespace farlim

#include "files/save.h"

#include <string_view>

#include "console/console_primitives.h"
#include "console/screen_lists.h"
#include "engine/definition_area.h"
#include "files/key_file_format.h"

namespace farlim {
namespace {

constexpr std::uint16_t kScratchParagraphs = 0x31;  // the slot table's place below the image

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

}  // namespace

// Each defined slot's definition, read only up to the area end; one with nothing of it in the
// area is left out, and the walk stops at the first that no file offset could hold.
SavedDefinitions saved_definitions(const Memory& memory, const EngineBlock& block) {
  const Segment area = block.defs_segment();
  const std::uint32_t area_end = block.area_end();
  SavedDefinitions saved;
  std::uint32_t next = kFileTableBytes;
  for (Offset slot = next_defined_slot(memory, area, 0); slot != kSlotTableEnd;
       slot = next_defined_slot(memory, area, slot)) {
    const Offset start = memory.read_word(area, slot);
    const Measured definition = measure(memory, area, start, area_end);
    if (definition.key_bytes == 0 && !definition.ended) continue;  // nothing of it in the area
    const std::uint32_t length = definition.key_bytes + 2;
    if (next + length > kLargestKeyFile) {
      saved.too_large = true;
      break;
    }
    saved.definitions.push_back(
        {slot, start, static_cast<Offset>(next), definition.key_bytes, definition.ended});
    next += length;
  }
  return saved;
}

std::optional<std::vector<std::uint8_t>> saved_file(const Memory& memory,
                                                    const EngineBlock& block) {
  const SavedDefinitions saved = saved_definitions(memory, block);
  if (saved.too_large) return std::nullopt;
  std::vector<std::uint8_t> file(kFileTableBytes, 0);
  const auto put_word = [&file](std::size_t at, std::uint16_t word) {
    file[at] = static_cast<std::uint8_t>(word & 0xFF);
    file[at + 1] = static_cast<std::uint8_t>(word >> 8);
  };
  put_word(0, kFileHeaderWord);
  const Segment area = block.defs_segment();
  for (const SavedDefinition& definition : saved.definitions) {
    put_word(definition.slot, definition.file_offset);
    for (std::uint32_t i = 0; i < definition.key_bytes; ++i)
      file.push_back(memory.read_byte(area, static_cast<Offset>(definition.start + i)));
    file.push_back(kDefinitionEnd & 0xFF);
    file.push_back(kDefinitionEnd >> 8);
  }
  return file;
}

namespace {


constexpr std::string_view kToMenu = "- please hit any key to return to menu";
constexpr ScreenEntry open_error_screen[] = {entry(20, 20, kTextAttribute, "OPEN ERROR")};
constexpr ScreenEntry insufficient_space_screen[] = {
    entry(17, 20, kTextAttribute, "INSUFFICIENT SPACE "), entry(39, 20, kTextAttribute, kToMenu)};
constexpr ScreenEntry write_error_screen[] = {entry(20, 20, kTextAttribute, "WRITE ERROR")};
constexpr ScreenEntry saved_screen[] = {entry(20, 24, kTextAttribute, "File saved "),
                                        entry(32, 24, kTextAttribute, kToMenu)};

enum class Written { saved, open_error, insufficient_space, write_error, close_error };

class KeyFileWriter {
 public:
  KeyFileWriter(Platform& platform, EngineBlock block, Segment scratch, FcbView fcb)
      : platform_(platform), block_(block), scratch_(scratch), fcb_(fcb) {}

  Written write() {
    if (platform_.create_file(fcb_.segment(), fcb_.offset()) != kFcbSuccess)
      return Written::open_error;
    build_scratch_table();
    // Records of one byte, so that a record number is a byte offset; its high word is 0 for
    // the whole file, whose offsets all fit in a word.
    fcb_.set_record_size(1);
    fcb_.set_random_record(fcb_.random_record() & 0xFFFF);
    if (const Written walked = write_definitions(); walked != Written::saved) return walked;
    if (transfer(scratch_, 0, 0, kFileTableBytes) != kFcbSuccess) return Written::write_error;
    if (platform_.close_file(fcb_.segment(), fcb_.offset()) != kFcbSuccess)
      return Written::close_error;
    return Written::saved;
  }

 private:
  void build_scratch_table() {
    platform_.write_word(scratch_, 0, kFileHeaderWord);
    for (Offset slot = kFirstSlot; slot <= kLastSlot; slot += 2)
      platform_.write_word(scratch_, slot, 0);
  }

  // One block write at a byte offset of the file.
  std::uint8_t transfer(Segment segment, Offset offset, std::uint32_t file_offset,
                        std::uint32_t count) {
    platform_.set_disk_transfer_address(segment, offset);
    fcb_.set_random_record(static_cast<std::uint16_t>(file_offset));
    return platform_
        .random_block_write(fcb_.segment(), fcb_.offset(), static_cast<std::uint16_t>(count))
        .result;
  }

  // One write per definition straight from the area, at its file offset. A definition whose
  // end is not in the area gets a definition end written after what lies there (the scratch
  // table's header word is FFFFh), so that the file holds only definitions that end.
  Written write_definitions() {
    const Segment area = block_.defs_segment();
    const SavedDefinitions saved = saved_definitions(platform_, block_);
    for (const SavedDefinition& definition : saved.definitions) {
      platform_.write_word(scratch_, definition.slot, definition.file_offset);
      const std::uint32_t from_area = definition.ended ? definition.key_bytes + 2 : definition.key_bytes;
      std::uint8_t result = transfer(area, definition.start, definition.file_offset, from_area);
      if (result == kFcbSuccess && !definition.ended)
        result = transfer(scratch_, 0, definition.file_offset + from_area, 2);
      if (result == kFcbDiskFull) return Written::insufficient_space;
      if (result != kFcbSuccess) return Written::write_error;
    }
    return saved.too_large ? Written::insufficient_space : Written::saved;
  }

  Platform& platform_;
  EngineBlock block_;
  Segment scratch_;
  FcbView fcb_;
};

}  // namespace

Segment scratch_table_segment(Segment image_segment) {
  return static_cast<Segment>(image_segment - kScratchParagraphs);
}

bool save_definitions(Platform& platform, EngineBlock block, DialogState& state,
                      RequestMode request_mode, Segment image_segment) {
  const RequestMode mode = request_mode;
  FileDialog dialog(platform, block, save_dialog, state);
  if (mode != RequestMode::command_line) dialog.begin();  // save honours no stop: always named
  KeyFileWriter writer(platform, block, scratch_table_segment(image_segment), dialog.fcb());
  for (;;) {
    switch (writer.write()) {
      case Written::saved:
        if (mode == RequestMode::command_line) {
          dialog.command_line_finish();
        } else {
          show_list(platform, saved_screen);
          read_raw_key(platform);
        }
        return true;
      case Written::open_error:
        dialog.error_entry(open_error_screen);
        break;
      case Written::write_error:
        dialog.error_entry(write_error_screen);
        break;
      case Written::insufficient_space:
        dialog.show_error(insufficient_space_screen);
        read_raw_key(platform);
        return false;
      case Written::close_error:
        dialog.show_error(close_error_screen);
        read_raw_key(platform);
        return false;
    }
  }
}

}  // namespace farlim

// The PC as the fuzz targets run the control program on it: the host platform's own parts (DOS's
// FCB file services on the drive directories, parse file name, the program start, the BIOS
// keyboard fed from a file, video page 0) over the process's machine in memory, so that no
// input pays for opening, mapping and allocating a machine image. What the host platform adds
// besides, the terminal, its signals and the presenter, has no part in a run over files.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "platform/dos/fcb_files.h"
#include "platform/dos/file_name_parse.h"
#include "platform/machine/bios_keyboard.h"
#include "platform/machine/placement.h"
#include "platform/machine/video_page.h"
#include "platform/pc/pc_memory.h"

namespace farlim::fuzzing {

// The file faults an input asks for, by bit: 0 the first block read fails, 1 it gets a byte
// less, 2 the first block write fails, 3 the first close fails, 4 a replaced file's mode cannot
// be kept, 5 created files get a named temporary.
inline void ask_faults(FcbFaults& faults, unsigned bits) {
  faults.fail_next_read = (bits & 1) != 0;
  faults.short_next_read = (bits & 2) != 0;
  faults.fail_next_write = (bits & 4) != 0;
  faults.fail_next_close = (bits & 8) != 0;
  faults.fail_next_mode_change = (bits & 16) != 0;
  faults.named_temporaries = (bits & 32) != 0;
}

class FuzzPlatform final : public Platform {
 public:
  // keys_fd: standard input, read by the BIOS keyboard; the command line as farlim1's.
  FuzzPlatform(FuzzMachine& machine, int keys_fd, bool dos1,
               const std::vector<std::string>& arguments = {})
      : memory_(machine.run_memory()),
        version_(dos1 ? DosVersion{0, 10} : DosVersion{5, 0}),  // as DOS 1.10 and 5.00 answer
        files_(memory_, machine.drives()),
        keyboard_(keys_fd) {
    lay_bios_data();
    lay_program_start(arguments);
    files_.set_disk_transfer_address(placement::kProgramPsp, 0x0080);  // DOS's default DTA
  }

  // Failures of the host's file services that real means cannot cause on demand.
  FcbFaults& faults() { return files_.faults(); }

  FARLIM_FUZZ_UNTRACED std::uint8_t read_byte(Segment segment, Offset offset) const override {
    return memory_.read_byte(segment, offset);
  }
  FARLIM_FUZZ_UNTRACED void write_byte(Segment segment, Offset offset,
                                        std::uint8_t value) override {
    memory_.write_byte(segment, offset, value);
  }
  Segment psp_segment() const override { return placement::kProgramPsp; }
  Segment image_segment() const override { return placement::kProgramImage; }

  FARLIM_FUZZ_UNTRACED void set_cursor_position(CursorPosition position) override {
    video_.set_cursor_position(position);
  }
  FARLIM_FUZZ_UNTRACED CursorPosition read_cursor_position() const override {
    return video_.read_cursor_position();
  }
  FARLIM_FUZZ_UNTRACED void write_char_and_attribute(std::uint8_t character,
                                                     std::uint8_t attribute) override {
    video_.write_char_and_attribute(character, attribute);
  }
  FARLIM_FUZZ_UNTRACED void write_char(std::uint8_t character) override {
    video_.write_char(character);
  }
  FARLIM_FUZZ_UNTRACED CharAndAttribute read_char_and_attribute() const override {
    return video_.read_char_and_attribute();
  }
  FARLIM_FUZZ_UNTRACED void scroll_window_up(std::uint8_t lines, CursorPosition upper_left,
                                             CursorPosition lower_right,
                                             std::uint8_t attribute) override {
    video_.scroll_window_up(lines, upper_left, lower_right, attribute);
  }

  void mask_interrupts() override {}
  void unmask_interrupts() override { keyboard_.interrupt(memory_); }
  void wait_for_interrupt() override {
    for (;;) {
      switch (keyboard_.wait()) {
        case BiosKeyboard::Waited::key: return;
        case BiosKeyboard::Waited::input_ended: throw RunEnded{RunEnded::Way::input_ended, 3, 0};
        case BiosKeyboard::Waited::woken: break;
      }
    }
  }

  DosVersion get_dos_version() const override { return version_; }
  ParseAnswer parse_file_name(std::span<const std::uint8_t> text, Segment fcb_segment,
                              Offset fcb_offset, std::uint8_t flags) override {
    std::array<std::uint8_t, 16> fcb{};
    for (std::size_t i = 0; i < fcb.size(); ++i)
      fcb[i] = memory_.read_byte(fcb_segment, static_cast<Offset>(fcb_offset + i));
    const ParseAnswer answer = parse_file_name_into(
        text, flags, fcb, [this](std::uint8_t drive) { return drive_exists(drive); });
    for (std::size_t i = 0; i < fcb.size(); ++i)
      memory_.write_byte(fcb_segment, static_cast<Offset>(fcb_offset + i), fcb[i]);
    return answer;
  }
  void set_interrupt_vector(std::uint8_t number, Segment segment, Offset offset) override {
    memory_.write_word(0, static_cast<Offset>(number * 4), offset);
    memory_.write_word(0, static_cast<Offset>(number * 4 + 2), segment);
  }
  void write_dos1_word(Segment engine_psp) override {
    memory_.write_word(pc::kDos1WordSegment, pc::kDos1WordOffset, engine_psp);
  }
  void set_disk_transfer_address(Segment segment, Offset offset) override {
    files_.set_disk_transfer_address(segment, offset);
  }
  std::uint8_t open_file(Segment segment, Offset offset) override {
    return files_.open_file(segment, offset);
  }
  std::uint8_t create_file(Segment segment, Offset offset) override {
    const std::uint8_t result = files_.create_file(segment, offset);
    if (result == kFcbSuccess) created_.insert(linear(segment, offset));
    return result;
  }
  std::uint8_t close_file(Segment segment, Offset offset) override {
    const bool was_created = created_.erase(linear(segment, offset)) != 0;
    const std::uint8_t result = files_.close_file(segment, offset);
    if (was_created && result == kFcbSuccess && on_saved) on_saved(segment, offset);
    return result;
  }
  // Called with the FCB of each created file that a close has put in place.
  std::function<void(Segment, Offset)> on_saved;
  BlockAnswer random_block_read(Segment segment, Offset offset, std::uint16_t count) override {
    const BlockAnswer answer = files_.random_block_read(segment, offset, count);
    if (put_off_.reads > 0 && --put_off_.reads == 0) {
      files_.faults().fail_next_read = put_off_.fail;
      files_.faults().short_next_read = put_off_.short_read;
    }
    return answer;
  }
  // The read faults asked for act on the read after `reads` more reads, not on the next.
  void put_off_read_faults(unsigned reads) {
    FcbFaults& faults = files_.faults();
    put_off_ = {reads, faults.fail_next_read, faults.short_next_read};
    if (reads > 0) faults.fail_next_read = faults.short_next_read = false;
  }
  BlockAnswer random_block_write(Segment segment, Offset offset, std::uint16_t count) override {
    return files_.random_block_write(segment, offset, count);
  }

 protected:
  void do_end_run() override { throw RunEnded{RunEnded::Way::normal, 0, 0}; }
  void do_end_through_engine(Segment, std::uint16_t handed_over) override {
    throw RunEnded{RunEnded::Way::through_engine, 0, handed_over};
  }
  void do_ctrl_break_exit() override { throw RunEnded{RunEnded::Way::ctrl_break, 0, 0}; }

 private:
  bool drive_exists(std::uint8_t drive) const {
    return drive >= 1 && files_.drives().exists(drive);
  }

  // The BIOS data area as the BIOS leaves it: an empty keyboard ring at 001Eh-003Dh.
  void lay_bios_data() {
    using namespace pc;
    memory_.write_word(kBiosDataSegment, kKeyboardHead, kKeyboardRingFirst);
    memory_.write_word(kBiosDataSegment, kKeyboardTail, kKeyboardRingFirst);
    memory_.write_word(kBiosDataSegment, 0x0080, kKeyboardRingFirst);
    memory_.write_word(kBiosDataSegment, 0x0082, kKeyboardRingEnd);
  }
  // The PSP that DOS builds at program start: INT 20h, the command tail and the default FCBs.
  void lay_program_start(const std::vector<std::string>& arguments) {
    constexpr Segment psp = placement::kProgramPsp;
    memory_.write_byte(psp, 0x00, 0xCD);
    memory_.write_byte(psp, 0x01, 0x20);
    const ProgramStart start = build_program_start(
        arguments, version_.major, [this](std::uint8_t drive) { return drive_exists(drive); });
    for (std::size_t i = 0; i < start.tail.size(); ++i)
      memory_.write_byte(psp, static_cast<Offset>(0x80 + i), start.tail[i]);
    for (std::size_t i = 0; i < start.fcbs.size(); ++i)
      memory_.write_byte(psp, static_cast<Offset>(0x5C + i), start.fcbs[i]);
  }

  Memory& memory_;
  std::set<std::uint32_t> created_;  // the FCBs of files created and not closed
  DosVersion version_;
  VideoPage video_;
  FcbFiles files_;
  BiosKeyboard keyboard_;
  struct PutOff {
    unsigned reads = 0;
    bool fail = false;
    bool short_read = false;
  } put_off_;
};

}  // namespace farlim::fuzzing

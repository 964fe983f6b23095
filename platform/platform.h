// The PC as the control program sees it: memory, the BIOS screen and keyboard, DOS. Everything
// above this interface reaches the machine only through it. The folder around it (platform/) is
// the Linux host that supplies this PC and the engine's front ends: the machine image, DOS on host
// files, the terminal, the X display, input event records, keyboard layouts and signals.
#pragma once

#include <cstdint>
#include <exception>
#include <span>

namespace farlim {

using Segment = std::uint16_t;
using Offset = std::uint16_t;
using KeyWord = std::uint16_t;  // low byte character code, high byte scan code

// The two halves of a key word: the character code (0 for an extended key) and the scan code.
constexpr std::uint8_t char_code(KeyWord key) { return static_cast<std::uint8_t>(key & 0xFF); }
constexpr std::uint8_t scan_code(KeyWord key) { return static_cast<std::uint8_t>(key >> 8); }
// The key word of a scan code and a character code.
constexpr KeyWord key_word(std::uint8_t scan, std::uint8_t character) {
  return static_cast<KeyWord>(scan << 8 | character);
}

struct CursorPosition {
  std::uint8_t column = 0;
  std::uint8_t row = 0;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

struct CharAndAttribute {
  std::uint8_t character = 0x20;
  std::uint8_t attribute = 0x07;
};

struct DosVersion {
  std::uint8_t major = 5;  // 0 for DOS 1.x
  std::uint8_t minor = 0;
};

// What parse file name (function 29h) answers: AL and how many text bytes it consumed.
struct ParseAnswer {
  std::uint8_t result = 0;
  std::uint16_t consumed = 0;
};

// What a random block transfer (functions 27h, 28h) answers: AL and CX.
struct BlockAnswer {
  std::uint8_t result = 0;
  std::uint16_t count = 0;
};

// How a run ended; thrown by the operations that never return and caught in main,
// so that the terminal is restored and the final screen shown on every way out.
struct RunEnded {
  enum class Way { normal, through_engine, ctrl_break, input_ended, signal };
  Way way = Way::normal;
  int exit_status = 0;
  std::uint16_t handed_over = 0;  // DX of the end through the engine
};

// Real-mode memory: bytes at segment:offset, words little-endian, offsets wrap in their segment.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual std::uint8_t read_byte(Segment segment, Offset offset) const = 0;
  virtual void write_byte(Segment segment, Offset offset, std::uint8_t value) = 0;

  // Two bytes by default; a memory that other processes share reads and writes a word at once.
  virtual std::uint16_t read_word(Segment segment, Offset offset) const {
    return static_cast<std::uint16_t>(read_byte(segment, offset) |
                                       read_byte(segment, static_cast<Offset>(offset + 1)) << 8);
  }
  virtual void write_word(Segment segment, Offset offset, std::uint16_t value) {
    write_byte(segment, offset, static_cast<std::uint8_t>(value & 0xFF));
    write_byte(segment, static_cast<Offset>(offset + 1), static_cast<std::uint8_t>(value >> 8));
  }
};

class Platform : public Memory {
 public:
  // The control program's own PSP, and the segment at which its image was loaded (high).
  virtual Segment psp_segment() const = 0;
  virtual Segment image_segment() const = 0;

  // BIOS video service, page 0 (interrupt 10h functions 02h, 03h, 09h, 0Ah, 08h, 06h).
  virtual void set_cursor_position(CursorPosition position) = 0;
  virtual CursorPosition read_cursor_position() const = 0;
  virtual void write_char_and_attribute(std::uint8_t character, std::uint8_t attribute) = 0;
  virtual void write_char(std::uint8_t character) = 0;
  virtual CharAndAttribute read_char_and_attribute() const = 0;
  virtual void scroll_window_up(std::uint8_t lines, CursorPosition upper_left,
                                CursorPosition lower_right, std::uint8_t attribute) = 0;

  // The processor's interrupt flag. Unmasking lets a pending keyboard interrupt
  // store keys into the BIOS buffer at 0040h:001Ah.
  virtual void mask_interrupts() = 0;
  virtual void unmask_interrupts() = 0;
  // Halt until an interrupt could have stored a key: sleeps, using no processor time.
  // Ends the run (exit status 3) when input has ended and no key can come.
  virtual void wait_for_interrupt() = 0;

  // DOS services (interrupt 21h).
  virtual DosVersion get_dos_version() const = 0;
  virtual ParseAnswer parse_file_name(std::span<const std::uint8_t> text, Segment fcb_segment,
                                      Offset fcb_offset, std::uint8_t flags) = 0;
  virtual void set_interrupt_vector(std::uint8_t number, Segment segment, Offset offset) = 0;
  // The DOS 1.x word at 0307h:0103h, written on unload with the engine's PSP segment.
  virtual void write_dos1_word(Segment engine_psp) = 0;
  virtual void set_disk_transfer_address(Segment segment, Offset offset) = 0;
  virtual std::uint8_t open_file(Segment fcb_segment, Offset fcb_offset) = 0;
  virtual std::uint8_t create_file(Segment fcb_segment, Offset fcb_offset) = 0;
  virtual std::uint8_t close_file(Segment fcb_segment, Offset fcb_offset) = 0;
  virtual BlockAnswer random_block_read(Segment fcb_segment, Offset fcb_offset,
                                        std::uint16_t count) = 0;
  virtual BlockAnswer random_block_write(Segment fcb_segment, Offset fcb_offset,
                                         std::uint16_t count) = 0;

  // The normal end of the program (transfer to offset 0 of its own PSP).
  [[noreturn]] void end_run() {
    do_end_run();
    std::terminate();
  }
  // A far transfer to engine_psp:0000 with the handed-over value in DX.
  [[noreturn]] void end_through_engine(Segment engine_psp, std::uint16_t handed_over) {
    do_end_through_engine(engine_psp, handed_over);
    std::terminate();
  }
  // Interrupt 23h with DOS's own handler in place: ends the program.
  [[noreturn]] void ctrl_break_exit() {
    do_ctrl_break_exit();
    std::terminate();
  }

 protected:
  // Each ends the run by throwing RunEnded; they never return.
  virtual void do_end_run() = 0;
  virtual void do_end_through_engine(Segment engine_psp, std::uint16_t handed_over) = 0;
  virtual void do_ctrl_break_exit() = 0;
};

// Whether get DOS version reports DOS 1.x, which it does as major version 0.
inline bool is_dos1(const Platform& platform) { return platform.get_dos_version().major == 0; }

}  // namespace farlim

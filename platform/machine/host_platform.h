// The PC on a Linux host: the machine image, video page 0, the keyboard fed from standard input,
// and DOS on host files. The only implementation of Platform that the programs run on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/fcb_files.h"
#include "platform/machine/machine_image.h"
#include "platform/platform.h"
#include "platform/machine/video_page.h"

namespace farlim {

class BiosKeyboard;
class Presenter;
class TerminalMode;

struct HostConfig {
  std::string program_name = "farlim1";
  std::string machine_path;             // the machine image
  std::vector<std::string> arguments;   // the command line, without the program name
  int input_fd = 0;                     // keys
  int output_fd = 1;                    // the screen
  std::string dos_version = "5.00";     // FARLIM_DOS_VERSION
  std::string screen_dump_path;         // FARLIM_SCREEN_DUMP
  std::string term;                     // TERM: the keys' sequences come from its entry too
  // Drive letters and their directories: C is the working directory unless given here;
  // from_environment adds FARLIM_DRIVE_A ... FARLIM_DRIVE_Z.
  std::map<char, std::string> drives;

  static HostConfig from_environment(int argc, char** argv);
};

class HostPlatform final : public Platform {
 public:
  explicit HostPlatform(HostConfig config);
  ~HostPlatform() override;

  // Shows the final screen, restores the terminal, writes the dump; returns the exit status.
  int conclude(const RunEnded& end);

  const VideoPage& video() const { return video_; }
  MachineImage& machine() { return machine_; }
  // Switches that make the next file transfer or close fail, for tests of the failure paths.
  FcbFaults& faults() { return files_.faults(); }

  std::uint8_t read_byte(Segment segment, Offset offset) const override;
  void write_byte(Segment segment, Offset offset, std::uint8_t value) override;
  std::uint16_t read_word(Segment segment, Offset offset) const override;
  void write_word(Segment segment, Offset offset, std::uint16_t value) override;
  Segment psp_segment() const override;
  Segment image_segment() const override;

  void set_cursor_position(CursorPosition position) override;
  CursorPosition read_cursor_position() const override;
  void write_char_and_attribute(std::uint8_t character, std::uint8_t attribute) override;
  void write_char(std::uint8_t character) override;
  CharAndAttribute read_char_and_attribute() const override;
  void scroll_window_up(std::uint8_t lines, CursorPosition upper_left, CursorPosition lower_right,
                        std::uint8_t attribute) override;

  void mask_interrupts() override;
  void unmask_interrupts() override;
  void wait_for_interrupt() override;

  DosVersion get_dos_version() const override;
  ParseAnswer parse_file_name(std::span<const std::uint8_t> text, Segment fcb_segment,
                              Offset fcb_offset, std::uint8_t flags) override;
  void set_interrupt_vector(std::uint8_t number, Segment segment, Offset offset) override;
  void write_dos1_word(Segment engine_psp) override;
  void set_disk_transfer_address(Segment segment, Offset offset) override;
  std::uint8_t open_file(Segment fcb_segment, Offset fcb_offset) override;
  std::uint8_t create_file(Segment fcb_segment, Offset fcb_offset) override;
  std::uint8_t close_file(Segment fcb_segment, Offset fcb_offset) override;
  BlockAnswer random_block_read(Segment fcb_segment, Offset fcb_offset,
                                std::uint16_t count) override;
  BlockAnswer random_block_write(Segment fcb_segment, Offset fcb_offset,
                                 std::uint16_t count) override;

 protected:
  void do_end_run() override;
  void do_end_through_engine(Segment engine_psp, std::uint16_t handed_over) override;
  void do_ctrl_break_exit() override;

 private:
  bool drive_exists(std::uint8_t drive) const;
  void lay_program_start();
  void end_on_signal() const;

  HostConfig config_;
  DosVersion version_;
  MachineImage machine_;
  VideoPage video_;
  FcbFiles files_;
  std::unique_ptr<BiosKeyboard> keyboard_;
  std::unique_ptr<Presenter> presenter_;
  bool live_ = false;  // the presenter draws on a terminal
  std::unique_ptr<TerminalMode> terminal_mode_;
  bool concluded_ = false;
};

// Reads FARLIM_DOS_VERSION's form "M.mm"; DOS 1.x answers major 0, as DOS 1.x does.
DosVersion parse_dos_version(const std::string& text);

}  // namespace farlim

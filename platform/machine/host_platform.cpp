/*
 * Runs a DOS-style program on a Linux host by turning its memory, screen, keyboard and file calls
 * into work on a machine image, a video page, an input descriptor and host files. A configuration
 * built from the command line and the environment drives the constructor, which opens the image
 * exclusively and lays the BIOS data area and the PSP before the program can look at them. Memory,
 * screen and file calls then go to the part that owns the state, and keys are taken in when the
 * program unmasks interrupts. A run ends by a thrown RunEnded, which conclude turns into the last
 * screen, a restored terminal, messages and an exit status.
 */
#include "platform/machine/host_platform.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <string>

#include "platform/dos/file_name_parse.h"
#include "platform/host_error.h"
#include "platform/host_files/host_files.h"
#include "platform/machine/bios_keyboard.h"
#include "platform/pc/pc_memory.h"
#include "platform/machine/placement.h"
#include "platform/terminal/presenter.h"
#include "platform/signals/signals.h"
#include "platform/terminal/terminal_mode.h"

namespace farlim {
namespace {

constexpr Segment kBios = pc::kBiosDataSegment;

// The fallback serves an unset variable only. One that is set but empty comes back empty, so an
// empty FARLIM_DOS_VERSION is refused by parse_dos_version rather than read as 5.00.
std::string environment(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

// The BIOS data area as the BIOS leaves it: an empty keyboard ring at 001Eh-003Dh.
void lay_bios_data(Memory& memory) {
  using namespace pc;
  // Head equal to tail is what marks the ring as empty; the two words after them give the bounds
  // at which the pointers wrap.
  memory.write_word(kBios, kKeyboardHead, kKeyboardRingFirst);
  memory.write_word(kBios, kKeyboardTail, kKeyboardRingFirst);
  memory.write_word(kBios, kKeyboardBufferStart, kKeyboardRingFirst);
  memory.write_word(kBios, kKeyboardBufferEnd, kKeyboardRingEnd);
}

// Keys from standard input, with the sequences of the terminal's entry learned.
std::unique_ptr<BiosKeyboard> make_keyboard(const HostConfig& config) {
  return std::make_unique<BiosKeyboard>(config.input_fd, config.term);
}

}  // namespace

// "5.00" gives major 5, minor 0, and "1.10" gives major 0, minor 10. The minor part needs exactly
// two digits, so "3.3" and a bare "5" are refused, and so is major 0 as input.
DosVersion parse_dos_version(const std::string& text) {
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::size_t dot = text.find('.');
  const std::string_view whole(text);
  const std::string_view major_text = whole.substr(0, dot);
  // Without a dot, dot + 1 would wrap to 0 and take the whole text as the minor part, so that case
  // is given an empty one, which the check below refuses.
  const std::string_view minor_text = dot == std::string::npos ? "" : whole.substr(dot + 1);
  // The digit and length tests come before std::stoi in the chain, so it sees one or two digits
  // and can neither throw nor overflow; the results also fit the 8-bit fields.
  if (!digits(major_text) || major_text.size() > 2 || !digits(minor_text) ||
      minor_text.size() != 2 || std::stoi(std::string(major_text)) == 0)
    throw HostError("FARLIM_DOS_VERSION=" + text + ": not a DOS version such as 5.00 or 1.10");
  const int major = std::stoi(std::string(major_text));
  return DosVersion{static_cast<std::uint8_t>(major == 1 ? 0 : major),
                    static_cast<std::uint8_t>(std::stoi(std::string(minor_text)))};
}

HostConfig HostConfig::from_environment(int argc, char** argv) {
  HostConfig config;
  for (int i = 1; i < argc; ++i) config.arguments.emplace_back(argv[i]);
  config.machine_path = default_machine_path();
  config.dos_version = environment("FARLIM_DOS_VERSION", "5.00");
  config.screen_dump_path = environment("FARLIM_SCREEN_DUMP");
  config.term = environment("TERM");
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // FARLIM_DRIVE_C is not looked at, so C cannot be moved through the environment.
    if (letter == 'C') continue;
    const std::string name = std::string("FARLIM_DRIVE_") + letter;
    // An empty value counts as unset here and leaves the letter without an entry.
    if (const char* directory = std::getenv(name.c_str()); directory && *directory)
      config.drives[letter] = directory;
  }
  return config;
}

// Members are built in the order the class declares them, and the later ones read config_, since
// the parameter has been moved from. The version is parsed before the image is opened, so a bad
// version is refused without taking the image's lock. An absent image is not created: the run then
// has private memory only.
HostPlatform::HostPlatform(HostConfig config)
    : config_(std::move(config)),
      version_(parse_dos_version(config_.dos_version)),
      machine_(config_.machine_path, MachineImage::Mode::read_existing, true),
      files_(machine_, DriveMap(config_.drives)),
      keyboard_(make_keyboard(config_)),
      live_(::isatty(config_.output_fd) == 1) {
  presenter_ = live_ ? make_terminal_presenter(config_.output_fd)
                     : make_text_presenter(config_.output_fd);
  lay_bios_data(machine_);
  lay_program_start();
  files_.set_disk_transfer_address(placement::kProgramPsp, pc::kPspDefaultDta);
  // Made last, so that an exception from an earlier step leaves before this object exists.
  terminal_mode_ = std::make_unique<TerminalMode>(config_.input_fd, config_.output_fd);
}

// A run that ends without conclude (an error) still leaves its last drawing whole on the
// terminal; the terminal mode is restored after it.
HostPlatform::~HostPlatform() {
  if (!concluded_ && live_) presenter_->finish(video_.image());
}

// The PSP that DOS builds at program start: INT 20h, the command tail and the default FCBs.
void HostPlatform::lay_program_start() {
  constexpr Segment psp = placement::kProgramPsp;
  machine_.write_byte(psp, 0, pc::kPspInt20h[0]);
  machine_.write_byte(psp, 1, pc::kPspInt20h[1]);
  const ProgramStart start = build_program_start(
      config_.arguments, version_.major, [this](std::uint8_t drive) { return drive_exists(drive); });
  // The first byte of the tail lands on the PSP's length byte, with the text following it.
  for (std::size_t i = 0; i < start.tail.size(); ++i)
    machine_.write_byte(psp, static_cast<Offset>(pc::kPspTailLength + i), start.tail[i]);
  for (std::size_t i = 0; i < start.fcbs.size(); ++i)
    machine_.write_byte(psp, static_cast<Offset>(pc::kPspDefaultFcbs + i), start.fcbs[i]);
}

// Drive numbers count from 1 for A. In an FCB 0 means the default drive; it answers false here
// without asking the drive map.
bool HostPlatform::drive_exists(std::uint8_t drive) const {
  return drive >= 1 && files_.drives().exists(drive);
}

std::uint8_t HostPlatform::read_byte(Segment segment, Offset offset) const {
  return machine_.read_byte(segment, offset);
}
void HostPlatform::write_byte(Segment segment, Offset offset, std::uint8_t value) {
  machine_.write_byte(segment, offset, value);
}
std::uint16_t HostPlatform::read_word(Segment segment, Offset offset) const {
  return machine_.read_word(segment, offset);
}
void HostPlatform::write_word(Segment segment, Offset offset, std::uint16_t value) {
  machine_.write_word(segment, offset, value);
}
Segment HostPlatform::psp_segment() const { return placement::kProgramPsp; }
Segment HostPlatform::image_segment() const { return placement::kProgramImage; }

void HostPlatform::set_cursor_position(CursorPosition position) {
  video_.set_cursor_position(position);
}
CursorPosition HostPlatform::read_cursor_position() const { return video_.read_cursor_position(); }
void HostPlatform::write_char_and_attribute(std::uint8_t character, std::uint8_t attribute) {
  video_.write_char_and_attribute(character, attribute);
}
void HostPlatform::write_char(std::uint8_t character) { video_.write_char(character); }
CharAndAttribute HostPlatform::read_char_and_attribute() const {
  return video_.read_char_and_attribute();
}
void HostPlatform::scroll_window_up(std::uint8_t lines, CursorPosition upper_left,
                                    CursorPosition lower_right, std::uint8_t attribute) {
  video_.scroll_window_up(lines, upper_left, lower_right, attribute);
}

// The keyboard interrupt runs only in the window that unmasking opens, so masked is the state
// between those windows and needs no flag of its own.
void HostPlatform::mask_interrupts() {}

// The keyboard is handed the machine's memory here and not in wait_for_interrupt, so a key that
// ends a wait is taken in at the next unmasking.
void HostPlatform::unmask_interrupts() {
  keyboard_->interrupt(machine_);
}

// The screen is shown before the program sleeps; a signal that ends the run, or a resize that
// redraws, wakes the sleep.
void HostPlatform::wait_for_interrupt() {
  for (;;) {
    end_on_signal();
    // With a key already waiting the drawing is skipped, so typed-ahead keys are not held up by
    // screens in between.
    if (!keyboard_->has_key()) presenter_->show(video_.image());
    switch (keyboard_->wait(signal_wake_fd())) {
      case BiosKeyboard::Waited::key:
        return;
      // Also a keyboard that can no longer be read: no key can come, as when input has ended,
      // so the same status, and conclude names the cause.
      case BiosKeyboard::Waited::input_ended:
        // A signal may be pending when the input ends, as when a terminal hangs up. It is checked
        // first, so that the run reports the signal (129 for SIGHUP) and not status 3.
        end_on_signal();
        throw RunEnded{RunEnded::Way::input_ended, 3, 0};
      case BiosKeyboard::Waited::woken:
        // Drained before the loop looks for a signal again. In the other order, the wake of a
        // signal arriving in between could be thrown away and the run would sleep on with it
        // pending.
        drain_signal_wake();
        break;
    }
  }
}

// A signal ends the run with the status a shell gives a process that it killed.
void HostPlatform::end_on_signal() const {
  // SIGTERM, number 15, gives 143; conclude subtracts the 128 again to name the signal.
  if (const int signal_number = pending_signal())
    throw RunEnded{RunEnded::Way::signal, 128 + signal_number, 0};
}

DosVersion HostPlatform::get_dos_version() const { return version_; }

ParseAnswer HostPlatform::parse_file_name(std::span<const std::uint8_t> text, Segment fcb_segment,
                                          Offset fcb_offset, std::uint8_t flags) {
  // The parser works on a host copy of the FCB's first 16 bytes. The copy is filled from memory
  // first because all 16 are written back: a field that the parser leaves alone must return with
  // its old content.
  std::array<std::uint8_t, 16> fcb{};
  // The cast wraps the offset within the segment, as on the PC: from FFF8h, the byte at i = 8 is
  // at 0000h.
  for (std::size_t i = 0; i < fcb.size(); ++i)
    fcb[i] = machine_.read_byte(fcb_segment, static_cast<Offset>(fcb_offset + i));
  const ParseAnswer answer = parse_file_name_into(
      text, flags, fcb, [this](std::uint8_t drive) { return drive_exists(drive); });
  for (std::size_t i = 0; i < fcb.size(); ++i)
    machine_.write_byte(fcb_segment, static_cast<Offset>(fcb_offset + i), fcb[i]);
  return answer;
}

void HostPlatform::set_interrupt_vector(std::uint8_t number, Segment segment, Offset offset) {
  // A vector is four bytes in segment 0, offset word first: interrupt 16h has its offset at 58h
  // and its segment at 5Ah.
  machine_.write_word(0, static_cast<Offset>(number * 4), offset);
  machine_.write_word(0, static_cast<Offset>(number * 4 + 2), segment);
}

void HostPlatform::write_dos1_word(Segment engine_psp) {
  machine_.write_word(pc::kDos1WordSegment, pc::kDos1WordOffset, engine_psp);
}

void HostPlatform::set_disk_transfer_address(Segment segment, Offset offset) {
  files_.set_disk_transfer_address(segment, offset);
}
std::uint8_t HostPlatform::open_file(Segment fcb_segment, Offset fcb_offset) {
  return files_.open_file(fcb_segment, fcb_offset);
}
std::uint8_t HostPlatform::create_file(Segment fcb_segment, Offset fcb_offset) {
  return files_.create_file(fcb_segment, fcb_offset);
}
std::uint8_t HostPlatform::close_file(Segment fcb_segment, Offset fcb_offset) {
  return files_.close_file(fcb_segment, fcb_offset);
}
BlockAnswer HostPlatform::random_block_read(Segment fcb_segment, Offset fcb_offset,
                                            std::uint16_t count) {
  return files_.random_block_read(fcb_segment, fcb_offset, count);
}
BlockAnswer HostPlatform::random_block_write(Segment fcb_segment, Offset fcb_offset,
                                             std::uint16_t count) {
  return files_.random_block_write(fcb_segment, fcb_offset, count);
}

void HostPlatform::do_end_run() { throw RunEnded{RunEnded::Way::normal, 0, 0}; }
// The segment is not used; only the handed-over word leaves with the exception, and the exit
// status is 0.
void HostPlatform::do_end_through_engine(Segment, std::uint16_t handed_over) {
  throw RunEnded{RunEnded::Way::through_engine, 0, handed_over};
}
void HostPlatform::do_ctrl_break_exit() { throw RunEnded{RunEnded::Way::ctrl_break, 0, 0}; }

int HostPlatform::conclude(const RunEnded& end) {
  if (concluded_) return end.exit_status;
  // Set before the work, so that a second call only returns its status, and the destructor does
  // not finish the screen again even if a later step throws.
  concluded_ = true;
  files_.discard_all();  // an unfinished save leaves the old file and no temporary behind
  presenter_->finish(video_.image());
  // Restored after the last drawing and before the messages below, which then reach a terminal in
  // its normal mode.
  terminal_mode_->restore();
  if (!config_.screen_dump_path.empty()) {
    // A dump cut short by a full disk is reported, not left for its reader to trip over.
    const auto bytes = video_.dump();
    std::string error;
    // A failed dump is reported but leaves the exit status as it was.
    if (!write_file_in_place(config_.screen_dump_path, bytes, error))
      std::fprintf(stderr, "%s: cannot write the screen dump %s: %s\n",
                   config_.program_name.c_str(), config_.screen_dump_path.c_str(), error.c_str());
  }
  // A nonzero failure() tells a read error from a plain end of input; both arrive as input_ended
  // with the same status.
  if (end.way == RunEnded::Way::input_ended && keyboard_->failure() != 0)
    std::fprintf(stderr, "%s: keyboard input cannot be read while a key is awaited: %s\n",
                 config_.program_name.c_str(), cause(keyboard_->failure()).c_str());
  else if (end.way == RunEnded::Way::input_ended)
    std::fprintf(stderr, "%s: keyboard input ended while a key was awaited\n",
                 config_.program_name.c_str());
  if (end.way == RunEnded::Way::signal)
    std::fprintf(stderr, "%s: ended by signal %d\n", config_.program_name.c_str(),
                 end.exit_status - 128);
  return end.exit_status;
}

}  // namespace farlim

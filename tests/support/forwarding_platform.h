// The host platform seen through a layer that a test can hook into: every operation goes on
// to the host unchanged unless a subclass steps in (to arm a fault switch at one exact call, or
// to take the screen at a moment that the next screen clears away).
#pragma once

#include "platform/machine/host_platform.h"
#include "platform/platform.h"

namespace farlim::testing {

// A subclass overrides the one operation it wants to watch, does its extra work, then calls the
// ForwardingPlatform version to go on to the host. Only calls made through this object pass the
// overrides: the host is not told of the layer, so calls it makes on itself do not come back here.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(HostPlatform& host) : host_(host) {}
  // Gives subclasses and tests what the host has beyond the Platform interface, such as its fault
  // switches.
  HostPlatform& host() { return host_; }

  std::uint8_t read_byte(Segment s, Offset o) const override { return host_.read_byte(s, o); }
  void write_byte(Segment s, Offset o, std::uint8_t v) override { host_.write_byte(s, o, v); }
  Segment psp_segment() const override { return host_.psp_segment(); }
  Segment image_segment() const override { return host_.image_segment(); }
  void set_cursor_position(CursorPosition p) override { host_.set_cursor_position(p); }
  CursorPosition read_cursor_position() const override { return host_.read_cursor_position(); }
  void write_char_and_attribute(std::uint8_t c, std::uint8_t a) override {
    host_.write_char_and_attribute(c, a);
  }
  void write_char(std::uint8_t c) override { host_.write_char(c); }
  CharAndAttribute read_char_and_attribute() const override {
    return host_.read_char_and_attribute();
  }
  void scroll_window_up(std::uint8_t lines, CursorPosition upper_left, CursorPosition lower_right,
                        std::uint8_t attribute) override {
    host_.scroll_window_up(lines, upper_left, lower_right, attribute);
  }
  void mask_interrupts() override { host_.mask_interrupts(); }
  void unmask_interrupts() override { host_.unmask_interrupts(); }
  void wait_for_interrupt() override { host_.wait_for_interrupt(); }
  DosVersion get_dos_version() const override { return host_.get_dos_version(); }
  ParseAnswer parse_file_name(std::span<const std::uint8_t> text, Segment s, Offset o,
                              std::uint8_t flags) override {
    return host_.parse_file_name(text, s, o, flags);
  }
  void set_interrupt_vector(std::uint8_t number, Segment s, Offset o) override {
    host_.set_interrupt_vector(number, s, o);
  }
  void write_dos1_word(Segment s) override { host_.write_dos1_word(s); }
  void set_disk_transfer_address(Segment s, Offset o) override {
    host_.set_disk_transfer_address(s, o);
  }
  std::uint8_t open_file(Segment s, Offset o) override { return host_.open_file(s, o); }
  std::uint8_t create_file(Segment s, Offset o) override { return host_.create_file(s, o); }
  std::uint8_t close_file(Segment s, Offset o) override { return host_.close_file(s, o); }
  BlockAnswer random_block_read(Segment s, Offset o, std::uint16_t count) override {
    return host_.random_block_read(s, o, count);
  }
  BlockAnswer random_block_write(Segment s, Offset o, std::uint16_t count) override {
    return host_.random_block_write(s, o, count);
  }

 protected:
  // The three do_ hooks enter the host by its end_run, end_through_engine and ctrl_break_exit, not
  // by the host's own do_ hooks.
  void do_end_run() override { host_.end_run(); }
  void do_end_through_engine(Segment s, std::uint16_t value) override {
    host_.end_through_engine(s, value);
  }
  void do_ctrl_break_exit() override { host_.ctrl_break_exit(); }

 private:
  // Not owned: the host must outlive this object.
  HostPlatform& host_;
};

// Arms one of the host's FCB fault switches just before the n-th read or close of the run.
class FaultAtCall final : public ForwardingPlatform {
 public:
  // The two read faults share the count of reads; failed_close uses the count of closes.
  enum class Fault { failed_read, short_read, failed_close };
  // `call` counts from 1; with 0 no fault is ever armed.
  FaultAtCall(HostPlatform& host, Fault fault, int call)
      : ForwardingPlatform(host), fault_(fault), call_(call) {}

  BlockAnswer random_block_read(Segment s, Offset o, std::uint16_t count) override {
    // The count goes up before the comparison, and equality lets it match once. With call_ 2, the
    // first read makes reads_ 1 and passes, the second makes it 2 and arms the switch, and the
    // third makes it 3 and arms nothing. Reads through any FCB count together.
    if (fault_ != Fault::failed_close && ++reads_ == call_) {
      if (fault_ == Fault::failed_read) host().faults().fail_next_read = true;
      if (fault_ == Fault::short_read) host().faults().short_next_read = true;
    }
    // The switch must be set before this call, which is the one meant to meet it. The qualified
    // name keeps the override from calling itself.
    return ForwardingPlatform::random_block_read(s, o, count);
  }
  std::uint8_t close_file(Segment s, Offset o) override {
    // Closes of any FCB count, whether the file was read or written.
    if (fault_ == Fault::failed_close && ++closes_ == call_) host().faults().fail_next_close = true;
    return ForwardingPlatform::close_file(s, o);
  }

 private:
  Fault fault_;
  int call_;
  // The counts are never reset, so counting afresh takes a new object.
  int reads_ = 0;
  int closes_ = 0;
};

}  // namespace farlim::testing

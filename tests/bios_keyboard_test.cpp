#include "platform/machine/bios_keyboard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/pc_memory.h"

namespace farlim {
namespace {

using Keys = std::vector<KeyWord>;

constexpr Segment kBios = pc::kBiosDataSegment;

// The BIOS data area alone, with the keyboard ring empty.
class BiosData final : public Memory {
 public:
  BiosData() {
    write_word(kBios, 0x001A, 0x001E);
    write_word(kBios, 0x001C, 0x001E);
  }
  std::uint8_t read_byte(Segment segment, Offset offset) const override {
    return bytes_.at(linear(segment, offset));
  }
  void write_byte(Segment segment, Offset offset, std::uint8_t value) override {
    bytes_.at(linear(segment, offset)) = value;
  }

  // Takes every key word out of the ring, as read_raw_key does.
  Keys take_all() {
    Keys keys;
    for (Offset head = read_word(kBios, 0x001A); head != read_word(kBios, 0x001C);) {
      keys.push_back(read_word(kBios, head));
      head = static_cast<Offset>(head + 2 == 0x003E ? 0x001E : head + 2);
      write_word(kBios, 0x001A, head);
    }
    return keys;
  }

 private:
  static std::size_t linear(Segment segment, Offset offset) {
    return segment * 16u + offset - kBios * 16u;
  }
  std::array<std::uint8_t, 0x100> bytes_{};
};

class Input {
 public:
  // In packets, each type() is a read of its own, as bytes that come over a slow line.
  enum class Reads : std::uint8_t { joined, packets };
  explicit Input(Reads reads = Reads::joined) {
    if (::pipe2(fds_, reads == Reads::packets ? O_DIRECT : 0) != 0) std::abort();
  }
  ~Input() {
    end();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[0]; }
  void type(std::string_view bytes) {
    if (::write(fds_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  }
  void end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(BiosKeyboard, AFullRingKeepsTheOtherKeysInOrder) {
  Input input;
  BiosKeyboard keyboard(input.fd());
  BiosData bios;
  const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789";
  input.type(typed);
  keyboard.interrupt(bios);
  Keys keys = bios.take_all();
  EXPECT_EQ(keys.size(), 15u);  // the ring holds one key word less than its 16 words
  for (int round = 0; round < 3; ++round) {
    keyboard.interrupt(bios);
    for (KeyWord key : bios.take_all()) keys.push_back(key);
  }
  ASSERT_EQ(keys.size(), typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) EXPECT_EQ(keys[i] & 0xFF, typed[i]) << i;
}

TEST(BiosKeyboard, EscAloneIsAKeyAfterAPauseThatKeepsASequenceWhole) {
  {
    Input input;
    BiosKeyboard keyboard(input.fd());
    BiosData bios;
    input.type("\x1b");
    keyboard.interrupt(bios);
    EXPECT_EQ(bios.take_all(), (Keys{0x011B}));
  }
  {
    // The rest of the sequence comes in a read after its ESC's.
    Input input(Input::Reads::packets);
    BiosKeyboard keyboard(input.fd());
    BiosData bios;
    input.type("\x1b");
    input.type("[A");
    keyboard.interrupt(bios);
    EXPECT_EQ(bios.take_all(), (Keys{0x4800}));
  }
}

TEST(BiosKeyboard, InputEndsOnlyWhenNoKeyIsLeft) {
  Input input;
  BiosKeyboard keyboard(input.fd());
  BiosData bios;
  input.type("a\x1b");  // an ESC held when input ends is still the Esc key
  input.end();
  Keys keys;
  for (;;) {
    keyboard.interrupt(bios);
    const Keys stored = bios.take_all();
    keys.insert(keys.end(), stored.begin(), stored.end());
    if (!stored.empty()) continue;
    if (keyboard.wait() == BiosKeyboard::Waited::input_ended) break;
  }
  EXPECT_EQ(keys, (Keys{0x1E61, 0x011B}));
}

// What a terminal answers to a query (a program started before this one asked it, a multiplexer
// passes it on) comes in with the keys: the control program gets no key of it.
TEST(BiosKeyboard, ATerminalsReplyGivesNoKeys) {
  Input input;
  BiosKeyboard keyboard(input.fd());
  BiosData bios;
  input.type("\x1bP1$r0m\x1b\\a\x1b]11;rgb:0/0/0\x07" "b");
  keyboard.interrupt(bios);
  EXPECT_EQ(bios.take_all(), (Keys{0x1E61, 0x3062}));
}

}  // namespace
}  // namespace farlim

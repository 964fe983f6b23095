// libFuzzer options: -max_len=512
//
// The key decoder and encoder on arbitrary bytes, with no terminal entry or one of two (the
// Linux console's ESC TAB, SCO's F1 ESC [ M over the mouse report). The input is fed in pieces,
// flushed after each piece or only at the end:
// - the bytes of all that is found add up to the input, in order;
// - each key and paste mark stands for exactly its bytes: decoded alone, they give it again;
// - fed whole or in pieces with one flush at the end, the input gives the same things (when what
//   was found is taken after each piece, as a reader does, a dropped sequence that a take cuts
//   may come as two dropped parts: the same once neighbouring dropped parts are joined);
// - the key stream of next() is the keys among them;
// - each key found is encoded into bytes that decode to it alone.
//
// Input: a byte of settings (bits 0-1: the terminal; bits 2-5: the piece size less one; bit 6:
// a flush after each piece; bit 7: what was found taken after each piece), then the bytes fed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_machine.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_encoder.h"

namespace farlim::fuzzing {
namespace {

TerminalKeys terminal_with(TerminalKey key, std::string sequence) {
  TerminalKeys terminal;
  terminal.sequences[static_cast<std::size_t>(key)] = std::move(sequence);
  return terminal;
}

const TerminalKeys* terminal_of(unsigned choice) {
  static const TerminalKeys linux_console = terminal_with(TerminalKey::back_tab, "\x1B\t");
  static const TerminalKeys sco = terminal_with(TerminalKey::f1, "\x1B[M");
  switch (choice) {
    case 1: return &linux_console;
    case 2: return &sco;
    default: return nullptr;
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds the input in pieces; with `taken`, what is found is taken into it after each piece.
void feed(KeyDecoder& decoder, std::string_view input, std::size_t piece, bool flush_each,
          std::vector<DecodedInput>* taken = nullptr) {
  const auto take = [&] {
    if (taken)
      while (auto item = decoder.next_input()) taken->push_back(*item);
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    decoder.feed(bytes_of(input.substr(at, piece)));
    if (flush_each) decoder.flush();
    take();
  }
  decoder.flush();
  take();
  if (decoder.holding()) breach("bytes held after a flush");
}

std::vector<DecodedInput> decode(std::string_view input, const TerminalKeys* terminal,
                                 std::size_t piece, bool flush_each, bool take_each = false) {
  KeyDecoder decoder(terminal);
  std::vector<DecodedInput> found;
  feed(decoder, input, piece, flush_each, take_each ? &found : nullptr);
  while (auto item = decoder.next_input()) found.push_back(*item);
  return found;
}

// Neighbouring dropped parts joined into one.
std::vector<DecodedInput> joined(std::vector<DecodedInput> found) {
  std::vector<DecodedInput> items;
  for (const DecodedInput& item : found) {
    if (!items.empty() && item.kind == DecodedInput::Kind::no_key &&
        items.back().kind == DecodedInput::Kind::no_key)
      items.back().bytes += item.bytes;
    else
      items.push_back(item);
  }
  return items;
}

bool is_alone(const std::vector<DecodedInput>& found, const DecodedInput& item) {
  return found.size() == 1 && found[0] == item;
}

}  // namespace
}  // namespace farlim::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farlim;
  using namespace farlim::fuzzing;
  Input input(data, size);
  const std::uint8_t settings = input.byte();
  const TerminalKeys* terminal = terminal_of(settings & 0x03);
  const std::size_t piece = 1 + (settings >> 2 & 0x0F);
  const bool flush_each = (settings & 0x40) != 0;
  const bool take_each = (settings & 0x80) != 0;
  const std::string_view bytes = input.rest();

  const std::vector<DecodedInput> found = decode(bytes, terminal, piece, flush_each, take_each);
  std::size_t at = 0;
  for (const DecodedInput& item : found) {
    if (item.bytes == 0 || at + item.bytes > bytes.size())
      breach("an item of %u bytes at %zu of %zu", item.bytes, at, bytes.size());
    if (item.kind != DecodedInput::Kind::no_key &&
        !is_alone(decode(bytes.substr(at, item.bytes), terminal, item.bytes, false), item))
      breach("the %u bytes at %zu alone are not what they stood for", item.bytes, at);
    // A control typed as its code page 437 glyph (scan code 0) goes out as the control byte, as
    // every control character does: it comes back as that control's key, not as itself.
    const bool glyph_control = item.kind == DecodedInput::Kind::key &&
                               scan_code(item.key) == 0 &&
                               ((char_code(item.key) >= 0x01 && char_code(item.key) <= 0x1F) ||
                                char_code(item.key) == 0x7F);
    if (item.kind == DecodedInput::Kind::key && !glyph_control) {
      std::string sent;
      encode_key(item.key, terminal, sent);
      const DecodedInput back{DecodedInput::Kind::key, item.key,
                              static_cast<std::uint32_t>(sent.size())};
      if (!is_alone(decode(sent, terminal, sent.size() + 1, false), back))
        breach("key %04Xh is encoded into bytes that are not it", item.key);
    }
    at += item.bytes;
  }
  if (at != bytes.size()) breach("%zu of %zu bytes accounted for", at, bytes.size());
  if (!flush_each && !take_each && decode(bytes, terminal, bytes.size() + 1, false) != found)
    breach("fed in pieces of %zu, the input gives other things than fed whole", piece);
  if (!flush_each && take_each &&
      joined(decode(bytes, terminal, bytes.size() + 1, false)) != joined(found))
    breach("fed in pieces of %zu and taken after each, the input gives other things", piece);

  KeyDecoder keys(terminal);
  feed(keys, bytes, piece, flush_each);  // the key stream read at the end, as before
  for (const DecodedInput& item : found) {
    if (item.kind != DecodedInput::Kind::key) continue;
    const std::optional<KeyWord> key = keys.next();
    if (key != item.key) breach("the key stream lost key %04Xh", item.key);
  }
  if (keys.next()) breach("the key stream has a key more");
  return 0;
}

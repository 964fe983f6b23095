// libFuzzer options: -max_len=512
//
// The key decoder and encoder on arbitrary bytes, with no terminal entry or one of three (the
// Linux console's ESC TAB, SCO's F1 ESC [ M over the mouse report, one whose F12 is ESC O A over
// Up and whose Shift-Tab ESC [ is a sequence cut short). The input is fed in pieces, flushed
// after each piece or only at the end:
// - the bytes of all that is found add up to the input, in order;
// - each key and paste mark stands for exactly its bytes: decoded alone, they give it again;
// - fed whole or in pieces with one flush at the end, the input gives the same things (when what
//   was found is taken after each piece, as a reader does, a dropped sequence that a take cuts
//   may come as two dropped parts: the same once neighbouring dropped parts are joined);
// - the key stream of next() is the keys among them;
// - each key found is encoded into bytes that decode to it alone;
// - the bytes of a known single key (a table of this file: printable characters on the US
//   keyboard, CR, LF, Tab, Backspace, Ctrl-letters, Alt-letters and Alt-digits, the cursor pad
//   and function keys as xterm sends them, with modifiers, a few code page 437 characters in
//   UTF-8, and each terminal's own sequence) give that key wherever they are one thing found in the input decoded whole, and
//   decoded alone at the start of every process;
// - a terminal's reply (ESC and ], P, _, ^ or X, then a byte that is no ESC), where something
//   found begins, is one thing with no key word up to its BEL or ESC \ (or to the ESC that breaks
//   it off, or the input's end);
// - read as a terminal session reads it (each piece one read, flushed at its end unless a CSI or
//   SS3 sequence is cut there, and the cut one passing as typed at the end), the input gives the
//   same keys and paste marks at the same places as fed whole, up to the first read that ends
//   holding something else (a lone ESC, ESC P, part of a UTF-8 character), which that read's end
//   resolves on its own.
//
// Input: a byte of settings (bits 0-1: the terminal; bits 2-5: the piece size less one; bit 6:
// a flush after each piece; bit 7: what was found taken after each piece), then the bytes fed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_machine.h"
#include "reference.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_encoder.h"

namespace farlim::fuzzing {
namespace {

TerminalKeys terminal_with(TerminalKey key, std::string sequence) {
  TerminalKeys terminal;
  terminal.sequences[static_cast<std::size_t>(key)] = std::move(sequence);
  return terminal;
}

TerminalKeys with_f12(TerminalKeys terminal, std::string f12) {
  terminal.f12 = std::move(f12);
  return terminal;
}

const TerminalKeys* terminal_of(unsigned choice) {
  static const TerminalKeys linux_console = terminal_with(TerminalKey::back_tab, "\x1B\t");
  static const TerminalKeys sco = terminal_with(TerminalKey::f1, "\x1B[M");
  static const TerminalKeys odd = with_f12(terminal_with(TerminalKey::back_tab, "\x1B["), "\x1BOA");
  switch (choice) {
    case 1: return &linux_console;
    case 2: return &sco;
    case 3: return &odd;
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

// Read as a session reads keys: each piece one read, flushed at its end unless the decoder holds
// a CSI or SS3 sequence whose rest may come with the next; at the input's end a held one passes
// as typed. `resolved`: for each read's end whose flush resolved bytes held there, where they
// began and where the read ended; the input's end as one more.
struct Reads {
  std::vector<DecodedInput> found;
  std::vector<std::pair<std::size_t, std::size_t>> resolved;
};
Reads decode_as_reads(std::string_view input, const TerminalKeys* terminal, std::size_t piece) {
  KeyDecoder decoder(terminal);
  Reads reads;
  std::size_t taken = 0;
  const auto take = [&] {
    while (auto item = decoder.next_input()) {
      reads.found.push_back(*item);
      taken += item->bytes;
    }
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    decoder.feed(bytes_of(input.substr(at, piece)));
    take();
    if (decoder.holding_unfinished_sequence()) continue;
    if (decoder.holding()) reads.resolved.emplace_back(taken, std::min(at + piece, input.size()));
    decoder.flush();
    take();
  }
  if (decoder.holding()) reads.resolved.emplace_back(taken, input.size());
  decoder.flush_as_typed();
  decoder.flush();
  take();
  return reads;
}

// Where the reads stop giving what the whole input gives: at the first bytes that a read's end
// resolved on their own, unless the whole input has a key led by ESC [ or ESC O there that the
// read cut past its ESC: such a key the read must have held for its rest.
std::size_t agreed_bytes(const Reads& reads, const std::vector<DecodedInput>& whole,
                         std::string_view input) {
  for (const auto& [held_from, read_end] : reads.resolved) {
    std::size_t at = 0;
    bool cut_key = false;
    for (const DecodedInput& item : whole) {
      if (at == held_from) {
        cut_key = item.kind != DecodedInput::Kind::no_key && item.bytes >= 2 &&
                  input[at] == 0x1B && (input[at + 1] == '[' || input[at + 1] == 'O') &&
                  read_end > at + 1 && read_end < at + item.bytes &&
                  read_end < input.size();
        break;
      }
      if (at > held_from) break;
      at += item.bytes;
    }
    if (!cut_key) return held_from;
  }
  return input.size();
}

// The keys and paste marks that end within the first `bytes`, each with its offset.
std::vector<std::pair<std::size_t, DecodedInput>> keys_within(
    const std::vector<DecodedInput>& found, std::size_t bytes) {
  std::vector<std::pair<std::size_t, DecodedInput>> keys;
  std::size_t at = 0;
  for (const DecodedInput& item : found) {
    if (at + item.bytes > bytes) break;
    if (item.kind != DecodedInput::Kind::no_key) keys.emplace_back(at, item);
    at += item.bytes;
  }
  return keys;
}

constexpr std::uint8_t kEsc = 0x1B;

// Where a reply that begins at `at` ends, by the rule alone: past its BEL or ESC \, at an ESC
// that breaks it off, or at the input's end (a last ESC goes with it).
std::size_t reply_end(std::string_view input, std::size_t at) {
  for (std::size_t i = at + 2; i < input.size(); ++i) {
    if (input[i] == '\x07') return i + 1;
    if (input[i] != kEsc) continue;
    if (i + 1 == input.size()) return input.size();
    return input[i + 1] == '\\' ? i + 2 : i;
  }
  return input.size();
}

bool begins_reply(std::string_view input, std::size_t at) {
  return at + 2 < input.size() && input[at] == kEsc &&
         std::string_view("]P_^X").find(input[at + 1]) != std::string_view::npos &&
         input[at + 2] != kEsc;
}


// The key words of known single keys, as a terminal sends them, written from the keyboard and
// the terminals' sequences alone: each key found whose bytes are one of these must be that key
// (a word of 0 with keyless: a thing with no key word).
struct KnownKey {
  std::string bytes;
  KeyWord word;
  bool keyless = false;
};
std::vector<KnownKey> known_keys(unsigned terminal) {
  std::vector<KnownKey> keys;
  for (unsigned c = 0x20; c <= 0x7E; ++c)
    keys.push_back({std::string(1, static_cast<char>(c)), *reference::us_word(static_cast<std::uint8_t>(c))});
  const auto letter_scan = [](char letter) {
    return static_cast<KeyWord>(*reference::us_word(static_cast<std::uint8_t>(letter)) & 0xFF00);
  };
  for (char c = 1; c <= 0x1A; ++c)
    if (c != 0x03 && c != 0x08 && c != 0x09 && c != 0x0A && c != 0x0D)
      keys.push_back({std::string(1, c), static_cast<KeyWord>(letter_scan('a' + c - 1) | c)});
  for (char letter = 'a'; letter <= 'z'; ++letter)
    if (letter != 'o') keys.push_back({std::string("\x1B") + letter, letter_scan(letter)});
  const std::string_view top_row = "1234567890-=";
  for (std::size_t i = 0; i < top_row.size(); ++i)
    keys.push_back({std::string("\x1B") + top_row[i], static_cast<KeyWord>((0x78 + i) << 8)});
  const KnownKey named[] = {
      {"\r", 0x1C0D}, {"\n", 0x1C0A}, {"\t", 0x0F09}, {"\x1B[Z", 0x0F00}, {"\x7F", 0x0E08},
      {"\x08", 0x0E08}, {"\x03", 0x0000},
      {"\x1B[A", 0x4800}, {"\x1B[B", 0x5000}, {"\x1B[C", 0x4D00}, {"\x1B[D", 0x4B00},
      {"\x1BOA", 0x4800}, {"\x1BOB", 0x5000}, {"\x1BOC", 0x4D00}, {"\x1BOD", 0x4B00},
      {"\x1B[H", 0x4700}, {"\x1B[1~", 0x4700}, {"\x1BOH", 0x4700},
      {"\x1B[F", 0x4F00}, {"\x1B[4~", 0x4F00}, {"\x1BOF", 0x4F00},
      {"\x1B[2~", 0x5200}, {"\x1B[3~", 0x5300}, {"\x1B[5~", 0x4900}, {"\x1B[6~", 0x5100},
      {"\x1BOP", 0x3B00}, {"\x1BOQ", 0x3C00}, {"\x1BOR", 0x3D00}, {"\x1BOS", 0x3E00},
      {"\x1B[11~", 0x3B00}, {"\x1B[12~", 0x3C00}, {"\x1B[13~", 0x3D00}, {"\x1B[14~", 0x3E00},
      {"\x1B[15~", 0x3F00}, {"\x1B[17~", 0x4000}, {"\x1B[18~", 0x4100}, {"\x1B[19~", 0x4200},
      {"\x1B[20~", 0x4300}, {"\x1B[21~", 0x4400},
      {"\x1B[1;2P", 0x5400}, {"\x1B[1;5P", 0x5E00}, {"\x1B[1;3P", 0x6800},
      {"\x1B[15;2~", 0x5800}, {"\x1B[21;3~", 0x7100},
      {"\x1B[1;5D", 0x7300}, {"\x1B[1;5C", 0x7400}, {"\x1B[1;5F", 0x7500},
      {"\x1B[6;5~", 0x7600}, {"\x1B[1;5H", 0x7700}, {"\x1B[5;5~", 0x8400},
      {"\xC3\xA9", 0x0082}, {"\xC3\xA4", 0x0084}, {"\xC2\xA3", 0x009C},
  };
  keys.insert(keys.end(), std::begin(named), std::end(named));
  // Each terminal's own sequence in place of what the same bytes are elsewhere.
  const auto own = [&keys](const KnownKey& key) {
    std::erase_if(keys, [&key](const KnownKey& each) { return each.bytes == key.bytes; });
    keys.push_back(key);
  };
  if (terminal == 1) own({"\x1B\t", 0x0F00});
  if (terminal == 2) own({"\x1B[M", 0x3B00});
  if (terminal == 3) own({"\x1BOA", 0, true});
  return keys;
}

// The known keys of each terminal, by their bytes.
const std::map<std::string, KnownKey, std::less<>>& known_keys_of(unsigned terminal) {
  static const std::array<std::map<std::string, KnownKey, std::less<>>, 4> tables = [] {
    std::array<std::map<std::string, KnownKey, std::less<>>, 4> built;
    for (unsigned each = 0; each < built.size(); ++each)
      for (KnownKey& key : known_keys(each)) built[each][key.bytes] = key;
    return built;
  }();
  return tables[terminal];
}

// What was found for bytes that are a known key is that key.
void check_known(const DecodedInput& item, std::string_view bytes, unsigned terminal,
                 const char* where) {
  const auto& known = known_keys_of(terminal);
  const auto found = known.find(bytes);
  if (found == known.end()) return;
  const KnownKey& key = found->second;
  if (key.keyless ? item.kind != DecodedInput::Kind::no_key
                  : item.kind != DecodedInput::Kind::key || item.key != key.word)
    breach("%s: the %zu bytes of key %04Xh%s give kind %d, key %04Xh", where, bytes.size(),
           key.word, key.keyless ? " (no key word)" : "", static_cast<int>(item.kind), item.key);
}

}  // namespace
}  // namespace farlim::fuzzing

// Every known key, decoded alone and flushed, is itself, on every terminal.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace farlim;
  using namespace farlim::fuzzing;
  for (unsigned terminal = 0; terminal < 4; ++terminal)
    for (const auto& [bytes, key] : known_keys_of(terminal)) {
      const std::vector<DecodedInput> found =
          decode(bytes, terminal_of(terminal), bytes.size() + 1, false);
      if (found.size() != 1 || found[0].bytes != bytes.size())
        breach("known key %04Xh decodes into %zu things", key.word, found.size());
      check_known(found[0], bytes, terminal, "alone");
    }
  return 0;
}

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

  // The rules for replies and cut sequences, on the input decoded whole.
  const std::vector<DecodedInput> whole = decode(bytes, terminal, bytes.size() + 1, false);
  at = 0;
  for (const DecodedInput& item : whole) {
    check_known(item, bytes.substr(at, item.bytes), settings & 0x03, "in the input");
    if (begins_reply(bytes, at) &&
        (item.kind != DecodedInput::Kind::no_key || at + item.bytes != reply_end(bytes, at)))
      breach("the reply at %zu is not one thing with no key up to %zu", at,
             reply_end(bytes, at));
    at += item.bytes;
  }
  const Reads reads = decode_as_reads(bytes, terminal, piece);
  const std::size_t agreed = agreed_bytes(reads, whole, bytes);
  if (keys_within(reads.found, agreed) != keys_within(whole, agreed))
    breach("read in pieces of %zu, the first %zu bytes give other keys than fed whole", piece,
           agreed);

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

#include "platform/terminal/key_encoder.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/pc/cp437.h"
#include "platform/pc/us_keyboard.h"

namespace farlim {
namespace {

constexpr char kEsc = '\x1B';
constexpr KeyWord kBackspace = 0x0E08;
constexpr KeyWord kCtrlBreak = 0x0000;

// What the scan code of an extended key word (character code 0) is to a terminal.
struct ScanForm {
  enum class Kind : std::uint8_t { none, terminal_key, alt_character };
  Kind kind = Kind::none;
  TerminalKey key = TerminalKey::f1;    // terminal_key: the key and its modifier
  Modifier modifier = Modifier::none;
  char character = 0;                   // alt_character: the byte after ESC
};

constexpr std::array<ScanForm, 256> make_scan_forms() {
  std::array<ScanForm, 256> forms{};
  for (char letter = 'a'; letter <= 'z'; ++letter)
    forms[kUsScanCode[static_cast<std::size_t>(letter)]] = {ScanForm::Kind::alt_character,
                                                             TerminalKey::f1, Modifier::none,
                                                             letter};
  for (std::size_t i = 0; i < kAltTopRow.size(); ++i)
    forms[kAltTopRowFirstScan + i] = {ScanForm::Kind::alt_character, TerminalKey::f1,
                                      Modifier::none, kAltTopRow[i]};
  // Unmodified first: Shift with a cursor key has the plain key's scan code, and is that key.
  for (const XtermModifier& modifier : kXtermModifiers) {
    for (const ExtendedKey& key : kExtendedKeys) {
      const std::uint8_t scan = scan_with(key, modifier.modifier);
      if (scan != 0 && forms[scan].kind == ScanForm::Kind::none)
        forms[scan] = {ScanForm::Kind::terminal_key, key.key, modifier.modifier, 0};
    }
  }
  return forms;
}
constexpr std::array<ScanForm, 256> kScanForms = make_scan_forms();
static_assert(kScanForms[0x10].character == 'q' && kScanForms[0x83].character == '=');
static_assert(kScanForms[0x48].modifier == Modifier::none &&
              kScanForms[0x73].modifier == Modifier::ctrl);

void append_number(std::string& out, unsigned number) {
  if (number >= 10) append_number(out, number / 10);
  out.push_back(static_cast<char>('0' + number % 10));
}

unsigned xterm_parameter(Modifier modifier) {
  for (const XtermModifier& entry : kXtermModifiers)
    if (entry.modifier == modifier) return entry.parameter;
  return 1;
}

// xterm's sequence: ESC [ n ; m ~ for a key with a number, ESC [ 1 ; m X for one with a final
// letter; unmodified, the number or the letter alone (after ESC O for F1-F4).
void append_xterm(const ExtendedKey& key, Modifier modifier, std::string& out) {
  out.push_back(kEsc);
  if (key.final_byte == '~') {
    out.push_back('[');
    append_number(out, key.number);
    if (modifier != Modifier::none) out.push_back(';');
  } else if (modifier == Modifier::none) {
    out.push_back(key.ss3 ? 'O' : '[');
  } else {
    out.append("[1;");
  }
  if (modifier != Modifier::none) append_number(out, xterm_parameter(modifier));
  out.push_back(key.final_byte);
}

// A key word with a character code.
void append_character(KeyWord key, std::string& out) {
  const std::uint8_t c = char_code(key);
  if (is_printable_ascii(c)) return out.push_back(static_cast<char>(c));
  if (key == kBackspace) return out.push_back('\x7F');  // what a Linux terminal sends
  // A control character is the control byte whatever its scan code: Enter CR, Tab HT, Esc ESC,
  // Ctrl-A 01h, and 001Bh too, as the PC's Alt and keypad 27 gave it.
  if (c < 0x20) return out.push_back(static_cast<char>(c));
  if (c >= 0x80) return append_utf8(out, cp437_to_unicode(c));
  // 7Fh (Ctrl-Backspace, or the glyph at 7Fh): no terminal key sends it.
}

}  // namespace

void encode_key(KeyWord key, const TerminalKeys* terminal, std::string& out) {
  if (char_code(key) != 0) return append_character(key, out);
  if (key == kCtrlBreak) return out.push_back('\x03');
  const ScanForm& form = kScanForms[scan_code(key)];
  switch (form.kind) {
    case ScanForm::Kind::none:
      return;
    case ScanForm::Kind::alt_character:
      out.push_back(kEsc);
      out.push_back(form.character);
      return;
    case ScanForm::Kind::terminal_key: {
      const std::string_view learned = form.modifier == Modifier::none && terminal
                                           ? terminal->learned(form.key)
                                           : std::string_view();
      if (learned.empty()) {
        append_xterm(extended_key(form.key), form.modifier, out);
      } else {
        out.append(learned);
      }
      return;
    }
  }
}

}  // namespace farlim

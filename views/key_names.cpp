#include "views/key_names.h"

#include <cstdint>
#include <string_view>

namespace farlim {
namespace {

constexpr char kBlank = ' ';
constexpr char kUpArrow = 0x18;
constexpr char kDownArrow = 0x19;
constexpr char kRightArrow = 0x1A;
constexpr char kLeftArrow = 0x1B;

// Alt-letters, scan codes 10h-32h; blanks where the keyboard row has no letter.
constexpr std::string_view alt_letter_row = "QWERTYUIOP    ASDFGHJKL     ZXCVBNM";
static_assert(alt_letter_row.size() == 0x32 - 0x10 + 1);

constexpr std::array<std::string_view, 10> function_key_numbers = {
    "1 ", "2 ", "3 ", "4 ", "5 ", "6 ", "7 ", "8 ", "9 ", "10"};

// Alt-digits, scan codes 78h-83h.
constexpr std::string_view alt_digit_row = "1234567890-=";
static_assert(alt_digit_row.size() == 0x83 - 0x78 + 1);

constexpr std::array<KeyName, 13> cursor_pad_names = {{
    {'H', 'O', 'M', 'E'},                      // 47h Home
    {kUpArrow, kBlank, kBlank, kBlank},        // 48h Up
    {'P', 'G', 'U', 'P'},                      // 49h PgUp
    {'P', 'A', 'U', 'S'},                      // 4Ah keypad minus
    {kLeftArrow, kBlank, kBlank, kBlank},      // 4Bh Left
    {'F', 'I', 'L', 'L'},                      // 4Ch keypad centre
    {kRightArrow, kBlank, kBlank, kBlank},     // 4Dh Right
    {'N', 'O', 'T', 'R'},                      // 4Eh keypad plus
    {'E', 'N', 'D', kBlank},                   // 4Fh End
    {kDownArrow, kBlank, kBlank, kBlank},      // 50h Down
    {'P', 'G', 'D', 'N'},                      // 51h PgDn
    {'I', 'N', 'S', kBlank},                   // 52h Ins
    {'D', 'E', 'L', kBlank},                   // 53h Del
}};

constexpr std::array<KeyName, 6> ctrl_pad_names = {{
    {'^', 'P', 'S', 'C'},  // 72h Ctrl-PrtSc
    {'^', '<', '-', '-'},  // 73h Ctrl-Left
    {'^', '-', '-', '>'},  // 74h Ctrl-Right
    {'^', 'E', 'N', 'D'},  // 75h Ctrl-End
    {'^', 'P', 'G', 'D'},  // 76h Ctrl-PgDn
    {'^', 'H', 'O', 'M'},  // 77h Ctrl-Home
}};

constexpr KeyName kSpaceName = {'S', 'P', 'A', 'C'};
constexpr KeyName kCtrlPgUpName = {'^', 'P', 'G', 'U'};
constexpr KeyName kUnknownName = {'U', 'N', 'K', kBlank};

void put(std::span<char, kKeyNameLength> destination, const KeyName& name) {
  for (std::size_t i = 0; i < kKeyNameLength; ++i) destination[i] = name[i];
}

void name_character_key(std::uint8_t c, std::span<char, kKeyNameLength> destination) {
  if (c >= 0x80) {
    destination[0] = static_cast<char>(c);
  } else if (c == 0x20) {
    put(destination, kSpaceName);
  } else if (c == 0x7F) {
    destination[0] = '^';
    destination[1] = kLeftArrow;
  } else if (c == 0x1F) {
    destination[0] = '^';
    destination[1] = '-';
  } else if (c == 0x1E) {
    destination[0] = '^';
    destination[1] = '6';
  } else if (c == 0x0D) {
    destination[0] = 'C';
    destination[1] = 'R';
  } else if (c <= 0x1D) {
    destination[0] = '^';
    destination[1] = static_cast<char>(c + 0x40);
  } else {
    destination[0] = static_cast<char>(c);
  }
}

// F1-F10 with a prefix: "\" shifted, "^" Ctrl, "~" Alt, or a blank for the plain keys.
void name_function_key(char prefix, unsigned number, std::span<char, kKeyNameLength> destination) {
  destination[0] = prefix;
  destination[1] = 'F';
  destination[2] = function_key_numbers[number][0];
  destination[3] = function_key_numbers[number][1];
}

void name_extended_key(std::uint8_t s, std::span<char, kKeyNameLength> destination) {
  if (s == 0x03) {
    destination[0] = '^';
    destination[1] = '2';
  } else if (s == 0x0F) {
    destination[1] = kLeftArrow;
  } else if (s <= 0x32) {
    // Below 10h the Alt-letter row has no entry: position 2 stays blank, as for the
    // keys of the row that carry no letter.
    destination[0] = '~';
    if (s >= 0x10) destination[1] = alt_letter_row[s - 0x10];
  } else if (s >= 0x47 && s <= 0x53) {
    put(destination, cursor_pad_names[s - 0x47]);
  } else if (s >= 0x3B && s <= 0x44) {
    name_function_key(kBlank, s - 0x3B, destination);
  } else if (s >= 0x54 && s <= 0x71) {
    unsigned i = s - 0x54;
    char prefix = '\\';
    if (i >= 10) {
      i -= 10;
      prefix = '^';
      if (i >= 10) {
        i -= 10;
        prefix = '~';
      }
    }
    name_function_key(prefix, i, destination);
  } else if (s >= 0x72 && s <= 0x77) {
    put(destination, ctrl_pad_names[s - 0x72]);
  } else if (s >= 0x78 && s <= 0x83) {
    destination[0] = '~';
    destination[1] = alt_digit_row[s - 0x78];
  } else if (s == 0x84) {
    put(destination, kCtrlPgUpName);
  } else {
    put(destination, kUnknownName);
  }
}

}  // namespace

void key_name(KeyWord key, std::span<char, kKeyNameLength> destination) {
  for (char& position : destination) position = kBlank;
  const std::uint8_t character = char_code(key);
  const std::uint8_t scan = scan_code(key);
  if (character != 0)
    name_character_key(character, destination);
  else
    name_extended_key(scan, destination);
}

}  // namespace farlim

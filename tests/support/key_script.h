// Key events written as a line a person reads: "ctrl+ F1 ctrl-" holds Ctrl, presses and releases
// F1, lets Ctrl go. A name alone is a press and a release; NAME+ a press, NAME* a repeat, NAME-
// a release. Tokens starting with @ are left to the test (a change of the machine between events).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pc/pc_keyboard.h"
#include "resident/key_translator.h"

namespace farlim::testing {

struct KeyName {
  std::string_view name;
  KeyCode key;
};

// The keys the scripts name; letters and digits by their character.
inline const std::vector<KeyName>& key_names() {
  static const std::vector<KeyName> names = [] {
    std::vector<KeyName> all = {
        {"esc", key_code::esc},         {"-", key_code::minus},
        {"=", key_code::equal},         {"bs", key_code::backspace},
        {"tab", key_code::tab},         {"enter", key_code::enter},
        {"ctrl", key_code::left_ctrl},  {"shift", key_code::left_shift},
        {"alt", key_code::left_alt},    {"rctrl", key_code::right_ctrl},
        {"rshift", key_code::right_shift}, {"ralt", key_code::right_alt},
        {"space", key_code::space},     {"caps", key_code::caps_lock},
        {"num", key_code::num_lock},    {"F11", key_code::f11},
        {"F12", key_code::f12},         {"up", key_code::up},
        {"down", key_code::down},       {"left", key_code::left},
        {"right", key_code::right},     {"home", key_code::home},
        {"kp7", key_code::keypad_7},    {"kp8", key_code::keypad_8},
        {"kp5", key_code::keypad_5},    {"kpenter", key_code::keypad_enter},
        {"kp*", key_code::keypad_asterisk}, {"meta", key_code::left_meta},
        {"/", key_code::slash},         {";", key_code::semicolon},
    };
    static const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const KeyCode firsts[] = {key_code::q, key_code::a, key_code::z};
    for (int row = 0; row < 3; ++row)
      for (std::size_t i = 0; i < rows[row].size(); ++i)
        all.push_back({std::string_view(&rows[row][i], 1), static_cast<KeyCode>(firsts[row] + i)});
    static const std::string digits = "1234567890";
    for (std::size_t i = 0; i < digits.size(); ++i)
      all.push_back({std::string_view(&digits[i], 1), static_cast<KeyCode>(key_code::digit_1 + i)});
    static const std::string functions[] = {"F1", "F2", "F3", "F4", "F5",
                                            "F6", "F7", "F8", "F9", "F10"};
    for (int n = 0; n < 10; ++n)
      all.push_back({functions[n], static_cast<KeyCode>(key_code::f1 + n)});
    return all;
  }();
  return names;
}

inline std::optional<KeyCode> key_named(std::string_view name) {
  for (const KeyName& each : key_names())
    if (each.name == name) return each.key;
  return std::nullopt;
}

inline std::string name_of(KeyCode key) {
  for (const KeyName& each : key_names())
    if (each.key == key) return std::string(each.name);
  return "#" + std::to_string(key);
}

// One step of a script: a key event, or a change of the machine named by an @ token.
struct ScriptStep {
  std::optional<KeyEvent> event;  // its word is filled in as the events are run
  std::string change;
};

inline std::vector<ScriptStep> parse_script(std::string_view script) {
  std::vector<ScriptStep> steps;
  std::istringstream tokens{std::string(script)};
  for (std::string token; tokens >> token;) {
    if (token[0] == '@') {
      steps.push_back({std::nullopt, token.substr(1)});
      continue;
    }
    const char last = token.size() > 1 ? token.back() : '\0';
    const bool suffixed = last == '+' || last == '-' || last == '*';
    const std::string name = suffixed ? token.substr(0, token.size() - 1) : token;
    const std::optional<KeyCode> key =
        name[0] == '#' ? std::optional<KeyCode>(static_cast<KeyCode>(std::stoi(name.substr(1))))
                       : key_named(name);
    if (!key) {
      ADD_FAILURE() << "no key is named " << name;
      continue;
    }
    using Action = KeyEvent::Action;
    if (!suffixed || last == '+') steps.push_back({KeyEvent{*key, Action::press, {}}, {}});
    if (last == '*') steps.push_back({KeyEvent{*key, Action::repeat, {}}, {}});
    if (!suffixed || last == '-') steps.push_back({KeyEvent{*key, Action::release, {}}, {}});
  }
  return steps;
}

inline std::string event_token(const KeyEvent& event) {
  const char suffix[] = {'+', '*', '-'};
  return name_of(event.key) + suffix[static_cast<int>(event.action)];
}

// A line of tokens with each press directly followed by its release written as the name alone.
inline std::string joined(const std::vector<std::string>& tokens) {
  std::string line;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string token = tokens[i];
    if (token.size() > 1 && token.back() == '+' && i + 1 < tokens.size() &&
        tokens[i + 1] == token.substr(0, token.size() - 1) + "-") {
      token.pop_back();
      ++i;
    }
    if (!line.empty()) line += ' ';
    line += token;
  }
  return line;
}

// A key word as tables of cases write it: four hex digits, or "none".
inline std::string word_hex(std::optional<KeyWord> word) {
  if (!word) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%04X", *word);
  return text;
}

// The shift keys and locks by name, for tables of cases.
namespace shift_states {
inline constexpr ShiftState kShift{.shift = true}, kCtrl{.ctrl = true}, kAlt{.alt = true},
    kCaps{.caps_lock = true}, kNum{.num_lock = true};
// Every state of the shift keys and locks, one for each number below kEveryState: its bits are
// Shift, Ctrl, Alt, Caps Lock and Num Lock.
inline constexpr unsigned kEveryState = 32;
constexpr ShiftState state_of_bits(unsigned bits) {
  return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
}
}  // namespace shift_states

// Key words as a script's expectations write them: printable characters as themselves, others
// as <XXXX>.
inline std::string words_text(const std::vector<KeyWord>& words) {
  std::string text;
  for (const KeyWord word : words) {
    const unsigned character = word & 0xFF;
    if (character >= 0x21 && character <= 0x7E && (word >> 8) == us_key_word(character) >> 8) {
      text += static_cast<char>(character);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%04X>", word);
      text += hex;
    }
  }
  return text;
}

}  // namespace farlim::testing

// A display server's reading of a stream of input event records with a keyboard layout: its
// own keymap compiled by xkbcommon from the layout's names, an xkb_state fed every key record,
// and a compose state for the dead keys, as a desktop's clients see the keys. It gives back the
// text typed and every fault of the stream; read_as_us_keyboard (evdev_stream.h) is its US twin.
#pragma once

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_events/input_record.h"
#include "platform/keymap/keymap.h"
#include "platform/keymap/layout_choice.h"
#include "platform/pc/cp437.h"
#include "platform/pc/layout_keyboard.h"
#include "platform/pc/pc_keyboard.h"
#include "tests/support/key_script.h"

namespace farlim::testing {

// text: the characters typed in UTF-8 (Enter as a new line), Ctrl with a key as <^KEY>, Alt as
// <~KEY>, other keys that type no character as <NAME>, KEY being the key's character at its
// level or its name. faults: a key pressed twice, a release of a key not down, two key records in
// one report, a stream that ends inside a report, a key left down, a lock left in another state
// than the user put it in. locks: Caps Lock and Num Lock at the end.
struct LayoutReading {
  std::string text;
  std::string faults;
  ShiftState locks;
};

// A display server's keyboard with the layout of `names`: its keymap and compose table, made
// once; each read starts from a fresh state, every lock off.
class LayoutReader {
 public:
  explicit LayoutReader(const keymap::LayoutNames& names, const char* locale = "en_US.UTF-8")
      : names_(names) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
    const xkb_rule_names rule_names{names.rules.c_str(), names.model.c_str(), names.layout.c_str(),
                                    names.variant.c_str(), names.options.c_str()};
    keymap_ = xkb_keymap_new_from_names(context_, &rule_names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    table_ = xkb_compose_table_new_from_locale(context_, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
  }
  ~LayoutReader() {
    xkb_compose_table_unref(table_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
  }
  LayoutReader(const LayoutReader&) = delete;
  LayoutReader& operator=(const LayoutReader&) = delete;

  // user_locks: the locks that the user's own keys in the stream leave on; any other state at
  // the end is a fault of the typing.
  LayoutReading read(const std::vector<InputRecord>& records, ShiftState user_locks = {}) const {
    LayoutReading reading;
    const auto fault = [&reading](const std::string& what) { reading.faults += what + "; "; };
    if (!keymap_) {
      reading.faults = "the layout " + keymap::layout_text(names_) + " cannot be compiled; ";
      return reading;
    }
    xkb_state* state = xkb_state_new(keymap_);
    xkb_compose_state* composing =
        table_ ? xkb_compose_state_new(table_, XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
    std::vector<bool> down(kKeyCodeCount, false);
    int keys_in_report = 0;
    for (const InputRecord& record : records) {
      if (record.type == evdev::kSynchronize && record.code == evdev::kReport) keys_in_report = 0;
      if (record.type != evdev::kKey || record.code >= down.size()) continue;
      const KeyCode key = record.code;
      const xkb_keycode_t code = key + 8;
      if (++keys_in_report > 1) fault("two key records in one report");
      if (record.value == 0) {
        if (!down[key])
          fault(name_of(key) + " released, not down");
        else
          xkb_state_update_key(state, code, XKB_KEY_UP);
        down[key] = false;
        continue;
      }
      if (record.value == 1 && down[key]) fault(name_of(key) + " pressed twice");
      // A client reads the key in the state it was pressed in, then the state takes the press.
      const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, code);
      const bool ctrl =
          xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
      const bool alt =
          xkb_state_mod_name_is_active(state, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0;
      if (record.value == 1 && !down[key]) xkb_state_update_key(state, code, XKB_KEY_DOWN);
      down[key] = true;
      // The shift, lock and group keys type nothing themselves.
      if ((keysym >= XKB_KEY_Shift_L && keysym <= XKB_KEY_Hyper_R) ||
          (keysym >= XKB_KEY_ISO_Lock && keysym <= XKB_KEY_ISO_Last_Group_Lock) ||
          keysym == XKB_KEY_Num_Lock || keysym == XKB_KEY_Mode_switch)
        continue;
      const std::uint32_t character = xkb_keysym_to_utf32(keysym);
      if (ctrl || alt) {
        std::string what;
        if (character >= 0x20 && character != 0x7F)
          append_utf8(what, character);
        else
          what = name_of(key);
        reading.text += std::string("<") + (ctrl ? "^" : "") + (alt ? "~" : "") + what + ">";
        continue;
      }
      if (composing) {
        xkb_compose_state_feed(composing, keysym);
        const xkb_compose_status status = xkb_compose_state_get_status(composing);
        if (status == XKB_COMPOSE_COMPOSING) continue;
        if (status == XKB_COMPOSE_CANCELLED) {
          xkb_compose_state_reset(composing);
          continue;
        }
        if (status == XKB_COMPOSE_COMPOSED) {
          char text[64];
          xkb_compose_state_get_utf8(composing, text, sizeof text);
          reading.text += text;
          xkb_compose_state_reset(composing);
          continue;
        }
      }
      if (keysym == XKB_KEY_Return || keysym == XKB_KEY_KP_Enter) {
        reading.text += "\n";
      } else if (character >= 0x20 && character != 0x7F) {
        append_utf8(reading.text, character);
      } else {
        reading.text += "<" + name_of(key) + ">";
      }
    }
    if (!records.empty() && records.back().type != evdev::kSynchronize)
      fault("the stream ends inside a report");
    for (std::size_t key = 0; key < down.size(); ++key)
      if (down[key]) fault(name_of(static_cast<KeyCode>(key)) + " left down");
    reading.locks.caps_lock =
        xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_EFFECTIVE) > 0;
    reading.locks.num_lock =
        xkb_state_mod_name_is_active(state, XKB_MOD_NAME_NUM, XKB_STATE_MODS_EFFECTIVE) > 0;
    if (reading.locks.caps_lock != user_locks.caps_lock)
      fault(std::string("Caps Lock left ") + (reading.locks.caps_lock ? "on" : "off"));
    if (reading.locks.num_lock != user_locks.num_lock)
      fault(std::string("Num Lock left ") + (reading.locks.num_lock ? "on" : "off"));
    xkb_compose_state_unref(composing);
    xkb_state_unref(state);
    return reading;
  }

 private:
  keymap::LayoutNames names_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_compose_table* table_ = nullptr;
};

// The records with the layout of `names`, read once.
inline LayoutReading read_through_layout(const std::vector<InputRecord>& records,
                                         const keymap::LayoutNames& names,
                                         ShiftState user_locks = {}) {
  return LayoutReader(names).read(records, user_locks);
}

// The key records of typed strokes as a keyboard sends them, each record in a report of its
// own: the modifiers pressed (AltGr as level3_key), the key pressed and released, the modifiers
// released.
inline std::vector<InputRecord> typing_records(const LayoutTyping& typing, KeyCode level3_key) {
  std::vector<InputRecord> records;
  const auto put = [&records](KeyCode key, std::int32_t value) {
    records.push_back({1000, 0, evdev::kKey, key, value});
    records.push_back({1000, 0, evdev::kSynchronize, evdev::kReport, 0});
  };
  for (std::size_t i = 0; i < typing.count; ++i) {
    const LayoutStroke& stroke = typing.strokes[i];
    std::vector<KeyCode> held;
    if (stroke.ctrl) held.push_back(key_code::left_ctrl);
    if (stroke.alt) held.push_back(key_code::left_alt);
    if (stroke.level3) held.push_back(level3_key);
    if (stroke.shift) held.push_back(key_code::left_shift);
    for (const KeyCode key : held) put(key, evdev::kPressed);
    put(stroke.key, evdev::kPressed);
    put(stroke.key, evdev::kReleased);
    for (auto key = held.rbegin(); key != held.rend(); ++key) put(*key, evdev::kReleased);
  }
  return records;
}

// The keymap of a layout written as the option writes it ("de(nodeadkeys)"), compiled once for
// the tests of a run, its dead keys from en_US.UTF-8's compose table as the readers' are.
inline const keymap::Keymap& compiled_keymap(const std::string& layout) {
  static std::map<std::string, std::unique_ptr<keymap::Keymap>> keymaps;
  std::unique_ptr<keymap::Keymap>& keymap = keymaps[layout];
  if (!keymap)
    keymap = std::make_unique<keymap::Keymap>(keymap::parse_layout_option(layout), "en_US.UTF-8");
  return *keymap;
}

// The layouts a user here may have, each with dead keys, AltGr or letters elsewhere.
inline constexpr const char* kTestedLayouts[] = {"us",     "gb",       "de",
                                                 "de(nodeadkeys)", "fr", "ch(fr)",
                                                 "us(intl)", "us(dvorak)", "ru"};

// The typing table of a layout, built once for the tests of a run.
inline const LayoutTable& typing_table_of(const std::string& layout) {
  static std::map<std::string, LayoutTable> tables;
  const auto found = tables.find(layout);
  if (found != tables.end()) return found->second;
  return tables.emplace(layout, compiled_keymap(layout).typing_table()).first->second;
}

// Strokes as a test writes them: "Ctrl+a", "Shift+AltGr+q", "#41 then a"; "none".
inline std::string typing_text(const std::optional<LayoutTyping>& typing) {
  if (!typing || typing->count == 0) return "none";
  std::string text;
  for (std::size_t i = 0; i < typing->count; ++i) {
    const LayoutStroke& stroke = typing->strokes[i];
    if (!text.empty()) text += " then ";
    text += std::string(stroke.ctrl ? "Ctrl+" : "") + (stroke.alt ? "Alt+" : "") +
            (stroke.shift ? "Shift+" : "") + (stroke.level3 ? "AltGr+" : "") + name_of(stroke.key);
  }
  return text;
}

}  // namespace farlim::testing

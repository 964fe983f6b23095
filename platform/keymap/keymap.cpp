#include "platform/keymap/keymap.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <bitset>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/host_error.h"
#include "platform/keymap/keymap_walk.h"
#include "platform/pc/cp437.h"

namespace farlim::keymap {
namespace {

// The longest reason of xkbcommon's that a message repeats.
constexpr std::size_t kReasonCap = 300;

// xkbcommon's messages while a keymap is compiled: kept for the error that names the layout,
// never written to standard error.
void keep_log(xkb_context* context, xkb_log_level, const char* format, va_list arguments) {
  auto* reason = static_cast<std::string*>(xkb_context_get_user_data(context));
  if (!reason || !reason->empty()) return;  // the first error says why; the rest follow from it
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  *reason = line;
  while (!reason->empty() && (reason->back() == '\n' || reason->back() == ' ')) reason->pop_back();
  if (reason->size() > kReasonCap) reason->resize(kReasonCap);
}

xkb_compose_table* load_compose_table(xkb_context* context, const std::string& locale) {
  xkb_compose_table* table =
      xkb_compose_table_new_from_locale(context, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!table && locale != kFallbackComposeLocale)
    table = xkb_compose_table_new_from_locale(context, kFallbackComposeLocale,
                                              XKB_COMPOSE_COMPILE_NO_FLAGS);
  return table;
}

}  // namespace

struct Keymap::Impl {
  LayoutNames names;
  std::string reason;  // xkbcommon's first error, while compiling
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_compose_table* compose = nullptr;
  std::bitset<kKeyCodeCount> state_keys;  // keys_that_change_state

  ~Impl() {
    xkb_compose_table_unref(compose);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
  }
};

std::string compose_locale(const Environment& environment) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::optional<std::string> value = environment(name);
    if (!value || value->empty()) continue;
    if (*value == "C" || *value == "POSIX") break;
    return *value;
  }
  return kFallbackComposeLocale;
}

Keymap::Keymap(const LayoutNames& names, const std::string& locale)
    : impl_(std::make_unique<Impl>()) {
  impl_->names = names;
  // Our names alone: no XKB_DEFAULT_ variable fills in what they leave empty.
  impl_->context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!impl_->context) throw HostError("keyboard layout: xkbcommon cannot start");
  xkb_context_set_user_data(impl_->context, &impl_->reason);
  xkb_context_set_log_fn(impl_->context, keep_log);
  xkb_context_set_log_level(impl_->context, XKB_LOG_LEVEL_ERROR);
  const xkb_rule_names rule_names{names.rules.c_str(), names.model.c_str(), names.layout.c_str(),
                                  names.variant.c_str(), names.options.c_str()};
  impl_->keymap =
      xkb_keymap_new_from_names(impl_->context, &rule_names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!impl_->keymap)
    throw HostError("keyboard layout " + layout_text(names) + ": xkbcommon cannot compile it" +
                    (impl_->reason.empty() ? std::string() : " (" + impl_->reason + ")"));
  impl_->state_keys = keys_that_change_state(impl_->keymap);
  // A locale without a compose table is no error: its dead keys then type nothing.
  xkb_context_set_user_data(impl_->context, nullptr);
  impl_->compose = load_compose_table(impl_->context, locale);
}

Keymap::~Keymap() = default;
Keymap::Keymap(Keymap&&) noexcept = default;
Keymap& Keymap::operator=(Keymap&&) noexcept = default;

const LayoutNames& Keymap::names() const { return impl_->names; }

std::size_t Keymap::group_count() const { return xkb_keymap_num_layouts(impl_->keymap); }

bool Keymap::has_compose_table() const { return impl_->compose != nullptr; }

LayoutTable Keymap::typing_table() const {
  return walk_typing_table(impl_->keymap, impl_->compose);
}

// Most key records are of keys that change nothing (letters, digits): they pass the xkb_state
// by. What a key gives depends only on the effective modifiers and group, so it is kept for the
// few states a typist goes between (none, Shift, AltGr ...): a record then costs a look-up.
struct KeymapState::Impl {
  // What the keys give in one state of the modifiers and group, each once asked.
  struct Presses {
    xkb_mod_mask_t mods = 0;
    xkb_layout_index_t group = 0;
    std::bitset<kKeyCodeCount> known;
    std::vector<LayoutPress> presses = std::vector<LayoutPress>(kKeyCodeCount);
  };
  static constexpr std::size_t kStatesKept = 8;

  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  ModIndices mods;
  std::bitset<kKeyCodeCount> state_keys;  // the keys that go through the state
  std::bitset<kKeyCodeCount> down;
  std::bitset<kKeyCodeCount> fed_down;  // pressed through the state: released through it too
  bool latched = false;                 // a latch waits, which any key's press ends
  std::vector<Presses> kept = std::vector<Presses>(1);
  std::size_t current = 0;  // the entry of kept for the state now
  std::size_t next_replaced = 0;

  ~Impl() {
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }

  void update(xkb_keycode_t code, xkb_key_direction direction) {
    if (xkb_state_update_key(state, code, direction) == 0) return;
    latched = xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED) != 0 ||
              xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED) != 0;
    const xkb_mod_mask_t now_mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_EFFECTIVE);
    const xkb_layout_index_t now_group =
        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (kept[i].mods == now_mods && kept[i].group == now_group) {
        current = i;
        return;
      }
    if (kept.size() < kStatesKept) {
      current = kept.size();
      kept.emplace_back();
    } else {
      current = next_replaced;
      next_replaced = (next_replaced + 1) % kStatesKept;
      kept[current].known.reset();
    }
    kept[current].mods = now_mods;
    kept[current].group = now_group;
  }
};

KeymapState::KeymapState(const Keymap& keymap) : impl_(std::make_unique<Impl>()) {
  impl_->keymap = xkb_keymap_ref(keymap.impl_->keymap);
  impl_->state = xkb_state_new(impl_->keymap);
  if (!impl_->state) throw HostError("keyboard layout: xkbcommon cannot make a state");
  impl_->mods = mod_indices(impl_->keymap);
  impl_->state_keys = keymap.impl_->state_keys;
}

KeymapState::~KeymapState() = default;
KeymapState::KeymapState(KeymapState&&) noexcept = default;
KeymapState& KeymapState::operator=(KeymapState&&) noexcept = default;

LayoutPress KeymapState::feed(KeyCode key, std::int32_t value) {
  if (key >= kKeyCodeCount) return press_of(key);
  Impl& s = *impl_;
  Impl::Presses& kept = s.kept[s.current];
  if (!kept.known[key]) {
    kept.presses[key] = press_of(key);
    kept.known[key] = true;
  }
  const LayoutPress press = kept.presses[key];
  const xkb_keycode_t code = key + kEvdevOffset;
  if (value == 1 && !s.down[key]) {
    s.down[key] = true;
    if (s.state_keys[key] || s.latched) {
      s.fed_down[key] = true;
      s.update(code, XKB_KEY_DOWN);
    }
  } else if (value == 0 && s.down[key]) {
    s.down[key] = false;
    if (s.fed_down[key]) {
      s.fed_down[key] = false;
      s.update(code, XKB_KEY_UP);
    }
  }
  return press;
}

LayoutPress KeymapState::press_of(KeyCode key) const {
  LayoutPress press;
  press.key = key;
  press.state = shift_state();
  const xkb_keycode_t code = key + kEvdevOffset;
  if (key >= kKeyCodeCount || code > xkb_keymap_max_keycode(impl_->keymap)) return press;
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(impl_->state, code);
  press.is_function_key = is_function_keysym(keysym);
  press.dead_key = is_dead_keysym(keysym);
  if (const std::optional<char32_t> character = character_of_keysym(keysym))
    press.character = unicode_to_cp437(*character);
  press.letter = level1_letter(impl_->keymap, code, xkb_state_key_get_layout(impl_->state, code));
  return press;
}

std::size_t KeymapState::group() const {
  return xkb_state_serialize_layout(impl_->state, XKB_STATE_LAYOUT_EFFECTIVE);
}

ShiftState KeymapState::shift_state() const {
  const auto active = [this](xkb_mod_index_t index) {
    return index != XKB_MOD_INVALID &&
           xkb_state_mod_index_is_active(impl_->state, index, XKB_STATE_MODS_EFFECTIVE) > 0;
  };
  const ModIndices& mods = impl_->mods;
  return {active(mods.shift), active(mods.ctrl), active(mods.alt), active(mods.caps),
          active(mods.num)};
}

bool KeymapState::down(KeyCode key) const { return key < kKeyCodeCount && impl_->down[key]; }

bool is_function_keysym(std::uint32_t keysym) {
  return (keysym >= 0xFF00 && keysym <= 0xFFFF) || keysym == XKB_KEY_ISO_Left_Tab;
}

std::optional<char32_t> character_of_keysym(std::uint32_t keysym) {
  const std::uint32_t character = xkb_keysym_to_utf32(keysym);
  if (character == 0) return std::nullopt;
  return static_cast<char32_t>(character);
}

}  // namespace farlim::keymap

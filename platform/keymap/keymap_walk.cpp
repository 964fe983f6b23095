// The typing table, walked once from the keymap: every typing key at every level in each group
// and lock state, in an xkb_state set to that state (the locks are set in the walk's own state,
// never switched on the user's keyboard); then the dead keys with every key after them, through
// the compose table.
#include "platform/keymap/keymap_walk.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/keymap/keymap.h"
#include "platform/pc/cp437.h"

namespace farlim::keymap {
namespace {

// A key the level-3 shift may sit on in xkb's rules (<LVL3>) that no keyboard has.
constexpr KeyCode kNoKeyboardsLevel3 = 84;

// The levels the typing reaches, in the order tried: none, Shift, AltGr, both.
struct Level {
  bool shift, level3;
  int modifiers;
};
constexpr Level kLevels[] = {
    {false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 2}};

// One key at one level, and where it stands among the others for typing a character.
struct Candidate {
  LayoutStroke stroke;
  xkb_keysym_t keysym;
  int modifiers;
  int rank;  // its place in the order tried: the lower, the better
};

// Whether the key holds level 3 (AltGr) in the group: its level 1 there is ISO_Level3_Shift. A
// key may do so in one group only: right Alt of us,de is Alt in us and AltGr in de.
bool holds_level3(xkb_keymap* keymap, KeyCode key, xkb_layout_index_t group) {
  const xkb_keycode_t code = key + kEvdevOffset;
  if (code > xkb_keymap_max_keycode(keymap)) return false;
  const xkb_layout_index_t groups = xkb_keymap_num_layouts_for_key(keymap, code);
  const xkb_keysym_t* keysyms = nullptr;
  return groups > 0 &&
         xkb_keymap_key_get_syms_by_level(keymap, code, group % groups, 0, &keysyms) == 1 &&
         keysyms[0] == XKB_KEY_ISO_Level3_Shift;
}

// The key that holds level 3 (AltGr) in some group: right Alt where it does, else the first
// other key.
KeyCode level3_key(xkb_keymap* keymap) {
  const xkb_layout_index_t groups = std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap));
  const auto in_some_group = [keymap, groups](KeyCode key) {
    for (xkb_layout_index_t group = 0; group < groups; ++group)
      if (holds_level3(keymap, key, group)) return true;
    return false;
  };
  if (in_some_group(key_code::right_alt)) return key_code::right_alt;
  for (KeyCode key = 1; key < kKeyCodeCount; ++key)
    if (key != kNoKeyboardsLevel3 && in_some_group(key)) return key;
  return 0;
}

// The modifiers a key sets while held in the group, as its own actions there give them.
xkb_mod_mask_t mods_while_held(xkb_keymap* keymap, KeyCode key, xkb_layout_index_t group) {
  xkb_state* state = xkb_state_new(keymap);
  if (!state) return 0;
  xkb_state_update_mask(state, 0, 0, 0, 0, 0, group);
  xkb_state_update_key(state, key + kEvdevOffset, XKB_KEY_DOWN);
  const xkb_mod_mask_t mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
  xkb_state_unref(state);
  return mods;
}

std::optional<std::uint8_t> typed_code(std::uint32_t character) {
  if (character == 0) return std::nullopt;
  const std::optional<std::uint8_t> code = unicode_to_cp437(static_cast<char32_t>(character));
  if (!code || !is_layout_character(*code)) return std::nullopt;
  return code;
}

// The first candidate of each keysym (the best, as they come in order), of dead keys only or
// of every key.
std::vector<Candidate> first_of_each_keysym(const std::vector<Candidate>& candidates,
                                            bool dead_keys_only) {
  std::vector<Candidate> firsts;
  for (const Candidate& candidate : candidates) {
    if (dead_keys_only && !is_dead_keysym(candidate.keysym)) continue;
    const bool seen = std::any_of(firsts.begin(), firsts.end(), [&](const Candidate& first) {
      return first.keysym == candidate.keysym;
    });
    if (!seen) firsts.push_back(candidate);
  }
  return firsts;
}

// Characters no single press gives, by a dead key and a key after it: the fewest modifiers in
// the two, then the better dead key, then the better key after it.
void add_dead_key_sequences(const std::vector<Candidate>& candidates, xkb_compose_state* composing,
                            std::array<LayoutTyping, 256>& characters) {
  const std::vector<Candidate> dead_keys = first_of_each_keysym(candidates, true);
  std::vector<Candidate> followers = first_of_each_keysym(candidates, false);
  // The blank first: a dead key and the blank is how an accent alone is typed everywhere.
  std::stable_partition(followers.begin(), followers.end(),
                        [](const Candidate& c) { return c.keysym == XKB_KEY_space; });
  std::array<std::optional<std::tuple<int, int, std::size_t>>, 256> best{};
  for (const Candidate& dead : dead_keys)
    for (std::size_t place = 0; place < followers.size(); ++place) {
      const Candidate& follower = followers[place];
      xkb_compose_state_reset(composing);
      xkb_compose_state_feed(composing, dead.keysym);
      if (xkb_compose_state_get_status(composing) != XKB_COMPOSE_COMPOSING) break;
      xkb_compose_state_feed(composing, follower.keysym);
      if (xkb_compose_state_get_status(composing) != XKB_COMPOSE_COMPOSED) continue;
      const std::optional<std::uint8_t> code = typed_code(composed_character(composing));
      if (!code || (characters[*code].count != 0 && !best[*code])) continue;
      const std::tuple<int, int, std::size_t> score{dead.modifiers + follower.modifiers, dead.rank,
                                                    place};
      if (best[*code] && *best[*code] <= score) continue;
      best[*code] = score;
      characters[*code] = {{dead.stroke, follower.stroke}, 2};
    }
  xkb_compose_state_reset(composing);
}

}  // namespace

std::bitset<kKeyCodeCount> keys_that_change_state(xkb_keymap* keymap) {
  std::bitset<kKeyCodeCount> changing;
  xkb_state* state = xkb_state_new(keymap);
  if (!state) return changing.set();
  const xkb_keycode_t max_code = xkb_keymap_max_keycode(keymap);
  for (KeyCode key = 1; key < kKeyCodeCount && key + kEvdevOffset <= max_code; ++key) {
    const xkb_keycode_t code = key + kEvdevOffset;
    const xkb_layout_index_t groups =
        std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts_for_key(keymap, code));
    for (xkb_layout_index_t group = 0; group < groups && !changing[key]; ++group) {
      const xkb_level_index_t levels =
          std::max<xkb_level_index_t>(1, xkb_keymap_num_levels_for_key(keymap, code, group));
      for (xkb_level_index_t level = 0; level < levels && !changing[key]; ++level) {
        // The key pressed and released at that level, in a state that selects it.
        xkb_mod_mask_t masks[8];
        const std::size_t count =
            xkb_keymap_key_get_mods_for_level(keymap, code, group, level, masks, std::size(masks));
        xkb_state_update_mask(state, count > 0 ? masks[0] : 0, 0, 0, 0, 0, group);
        const xkb_state_component changed =
            static_cast<xkb_state_component>(xkb_state_update_key(state, code, XKB_KEY_DOWN) |
                                             xkb_state_update_key(state, code, XKB_KEY_UP));
        changing[key] = changed != 0;
      }
    }
  }
  xkb_state_unref(state);
  return changing;
}

LayoutTable walk_typing_table(xkb_keymap* keymap, xkb_compose_table* compose) {
  LayoutTable table;
  const xkb_keycode_t max_code = xkb_keymap_max_keycode(keymap);
  // The typing keys in the order tried: by tier, then by number.
  std::vector<KeyCode> keys;
  for (KeyCode key = 1; key < kKeyCodeCount; ++key)
    if (typing_key_tier(key) && key + kEvdevOffset <= max_code) keys.push_back(key);
  std::stable_sort(keys.begin(), keys.end(),
                   [](KeyCode a, KeyCode b) { return *typing_key_tier(a) < *typing_key_tier(b); });

  table.level3_key = level3_key(keymap);
  const ModIndices mods = mod_indices(keymap);
  const auto mask_of = [](xkb_mod_index_t index) -> xkb_mod_mask_t {
    return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
  };

  xkb_state* state = xkb_state_new(keymap);
  xkb_compose_state* composing =
      compose ? xkb_compose_state_new(compose, XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
  const xkb_layout_index_t groups = std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap));
  for (xkb_layout_index_t group = 0; group < groups && state; ++group) {
    LayoutGroup& out = table.groups.emplace_back();
    // Level 3 where the level-3 key holds it in this group: elsewhere it is another key there.
    const bool has_level3 =
        table.level3_key != 0 && holds_level3(keymap, table.level3_key, group);
    const xkb_mod_mask_t level3_mask =
        has_level3 ? mods_while_held(keymap, table.level3_key, group) : 0;
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, group);
    for (const KeyCode key : keys) {
      const xkb_keycode_t code = key + kEvdevOffset;
      const std::optional<char> letter =
          level1_letter(keymap, code, xkb_state_key_get_layout(state, code));
      if (letter && out.letter_keys[static_cast<std::size_t>(*letter - 'a')] == 0)
        out.letter_keys[static_cast<std::size_t>(*letter - 'a')] = key;
    }
    for (std::size_t locks = 0; locks < kLockStates; ++locks) {
      const xkb_mod_mask_t locked =
          ((locks & 1) ? mask_of(mods.caps) : 0) | ((locks & 2) ? mask_of(mods.num) : 0);
      std::vector<Candidate> candidates;
      for (const Level& level : kLevels) {
        if (level.level3 && !has_level3) continue;
        const xkb_mod_mask_t held =
            (level.shift ? mask_of(mods.shift) : 0) | (level.level3 ? level3_mask : 0);
        xkb_state_update_mask(state, held, 0, locked, 0, 0, group);
        for (const KeyCode key : keys) {
          const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, key + kEvdevOffset);
          if (keysym == XKB_KEY_NoSymbol) continue;
          candidates.push_back({{.key = key, .shift = level.shift, .level3 = level.level3},
                                keysym,
                                level.modifiers,
                                0});
        }
      }
      // By tier, then the fewest modifiers (Shift before AltGr), then the keys in number order.
      std::stable_sort(
          candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            const auto order = [](const Candidate& c) {
              return std::tuple(*typing_key_tier(c.stroke.key), c.modifiers, c.stroke.level3);
            };
            return order(a) < order(b);
          });
      for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].rank = static_cast<int>(i);
      std::array<LayoutTyping, 256>& characters = out.characters[locks];
      for (const Candidate& candidate : candidates) {
        const std::optional<std::uint8_t> code = typed_code(xkb_keysym_to_utf32(candidate.keysym));
        if (code && characters[*code].count == 0) characters[*code] = {{candidate.stroke, {}}, 1};
      }
      if (composing) add_dead_key_sequences(candidates, composing, characters);
    }
  }
  xkb_compose_state_unref(composing);
  xkb_state_unref(state);
  return table;
}

}  // namespace farlim::keymap

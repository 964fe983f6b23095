// The terminfo entries that the key tests read: the common terminals, then two whose sequences
// test the edges (SCO's F1-F10 over xterm's forms, the ADM-3A's control bytes for the arrows).
// scripts/setup.sh installs them all; a missing one is a failure, not a skip.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace farlim::testing {

inline constexpr std::array<std::string_view, 8> kTerminals = {
    "xterm-256color", "linux", "rxvt-unicode", "screen-256color", "tmux-256color", "vt220",
    "scoansi", "adm3a"};
inline constexpr std::size_t kCommonTerminals = 6;  // the first ones

}  // namespace farlim::testing

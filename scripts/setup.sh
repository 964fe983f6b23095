#!/usr/bin/env bash
# Makes sure that the tools and libraries a job needs are there. Each is looked for first (a
# command on PATH, a header, a file); on a Debian machine what is missing is installed with
# apt-get (as root, or through sudo), elsewhere it is named and the script fails.
#
#   scripts/setup.sh            the build, the tests, the benchmarks and the manual pages' checks
#   scripts/setup.sh programs   only what building and running the programs needs (run.sh)
#   scripts/setup.sh package    the programs and the package check (scripts/package_test.sh)
set -euo pipefail

case ${1:-all} in
  all) wanted=" programs tests " ;;
  programs) wanted=" programs " ;;
  package) wanted=" programs package " ;;
  *) echo "usage: scripts/setup.sh [programs | package]" >&2; exit 2 ;;
esac

# Debian package | how it is found | the jobs that need it | what it is for
requirements=(
  "g++|command g++|programs|the C++20 compiler"
  "cmake|command cmake|programs|the build"
  "make|command make|programs|the build"
  "libncurses-dev|header term.h|programs|the terminfo keys: term.h and libtinfo"
  "libx11-dev|header X11/XKBlib.h|programs|farlim x11: Xlib and its XKB keyboard map"
  "libxtst-dev|header X11/extensions/XTest.h|programs|farlim x11: typing with the XTest extension"
  "libxi-dev|header X11/extensions/XInput2.h|programs|farlim x11: the raw key events that recording hears"
  "pkg-config|command pkg-config|programs|the build: finding libxkbcommon"
  "libxkbcommon-dev|header xkbcommon/xkbcommon.h|programs|the keyboard layout: libxkbcommon compiles the user's layout as the display servers do"
  "libgtest-dev|header gtest/gtest.h|tests|the tests (GoogleTest)"
  "libbenchmark-dev|header benchmark/benchmark.h|tests|the benchmarks (Google Benchmark)"
  "ncurses-term|file /usr/share/terminfo/s/scoansi|tests|the rarer terminfo entries the tests read"
  "tmux|command tmux|tests|the terminal tests"
  "ed|command ed|tests|an editor that keeps Ctrl-C, for the tests of farlim-keys edit"
  "groff-base|command groff|tests package|checking the manual pages"
  "man-db|command man|tests package|reading the manual pages"
  "dpkg-dev|command dpkg-shlibdeps|tests package|the Debian package's run-time dependencies"
  "file|command file|tests package|the package check"
  "lintian|command lintian|package|checking the Debian package"
  "interception-caps2esc|command caps2esc|tests|the peer that farlim evdev's benchmark runs beside it"
  "xvfb|command Xvfb|tests|the farlim x11 tests: an X server of their own, with no screen"
  "xterm|command xterm|tests|the farlim x11 tests and benchmark: the application typed into"
  "xfonts-base|file /usr/share/fonts/X11/misc/fonts.dir|tests|the font that xterm draws with under Xvfb"
  "xdotool|command xdotool|tests|the farlim x11 tests and benchmark: the user's keys"
  "x11-xkb-utils|command setxkbmap|tests|the farlim evdev tests: setxkbmap sets the layout of a test's X display"
)
# The oldest CMake that reads CMakeLists.txt (its cmake_minimum_required).
cmake_floor=3.22

found() {
  local kind=$1 what=$2
  case $kind in
    command) command -v "$what" >/dev/null 2>&1 ;;
    header) [ -e "/usr/include/$what" ] || [ -e "/usr/local/include/$what" ] ||
      [ -e "/usr/include/ncurses/$what" ] ;;
    file) [ -e "$what" ] ;;
  esac
}

# Debian 11 and Ubuntu 20.04 have an older CMake, which apt-get cannot mend.
check_cmake() {
  local version
  version=$(cmake --version | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p')
  if [ "$(printf '%s\n%s\n' "$cmake_floor" "$version" | sort -V | head -n1)" != "$cmake_floor" ]; then
    echo "setup: CMake ${version:-of unknown version} is too old: the build needs CMake $cmake_floor or" \
      "later, as Debian 12 and Ubuntu 22.04 (or later) have it; on an older system install a newer" \
      "CMake (Debian 11: from bullseye-backports)" >&2
    exit 1
  fi
}

missing=()
reasons=()
for requirement in "${requirements[@]}"; do
  IFS='|' read -r package probe jobs reason <<<"$requirement"
  needed=false
  for job in $jobs; do [[ $wanted == *" $job "* ]] && needed=true; done
  $needed || continue
  found $probe || { missing+=("$package"); reasons+=("  $package: $reason (${probe#* })"); }
done
if [ ${#missing[@]} -eq 0 ]; then
  check_cmake
  exit 0
fi

if ! { [ -e /etc/debian_version ] && command -v apt-get >/dev/null && command -v dpkg-query >/dev/null; }; then
  echo "setup: this is no Debian machine; install these (Debian's names) with its package manager:" >&2
  printf '%s\n' "${reasons[@]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: not root and no sudo to install ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q "${missing[@]}"
check_cmake

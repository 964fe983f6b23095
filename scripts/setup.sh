#!/usr/bin/env bash
# Makes sure that the tools and libraries the build, the tests and the package check need are
# there. Each is looked for first (a command on PATH, a header, a file); on a Debian machine what
# is missing is installed with apt-get (as root, or through sudo), elsewhere it is named and the
# script fails.
set -euo pipefail

# Debian package | how it is found | what it is for
requirements=(
  "g++|command g++|the C++20 compiler"
  "cmake|command cmake|the build"
  "make|command make|the build"
  "libgtest-dev|header gtest/gtest.h|the tests (GoogleTest)"
  "libbenchmark-dev|header benchmark/benchmark.h|the benchmarks (Google Benchmark)"
  "libncurses-dev|header term.h|the terminfo keys: term.h and libtinfo"
  "ncurses-term|file /usr/share/terminfo/s/scoansi|the rarer terminfo entries the tests read"
  "tmux|command tmux|the terminal tests"
  "groff-base|command groff|checking the manual pages"
  "man-db|command man|reading the manual pages"
  "dpkg-dev|command dpkg-shlibdeps|the Debian package's run-time dependencies"
  "file|command file|the package check"
  "libx11-dev|header X11/XKBlib.h|farlim x11: Xlib and its XKB keyboard map"
  "libxtst-dev|header X11/extensions/XTest.h|farlim x11: typing with the XTest extension"
  "libxi-dev|header X11/extensions/XInput2.h|farlim x11: the raw key events that recording hears"
  "xvfb|command Xvfb|the farlim x11 tests: an X server of their own, with no screen"
  "xterm|command xterm|the farlim x11 tests and benchmark: the application typed into"
  "xfonts-base|file /usr/share/fonts/X11/misc/fonts.dir|the font that xterm draws with under Xvfb"
  "xdotool|command xdotool|the farlim x11 tests and benchmark: the user's keys"
  "interception-caps2esc|command caps2esc|the peer that farlim evdev's benchmark runs beside it"
)

found() {
  local kind=$1 what=$2
  case $kind in
    command) command -v "$what" >/dev/null 2>&1 ;;
    header) [ -e "/usr/include/$what" ] || [ -e "/usr/local/include/$what" ] ||
      [ -e "/usr/include/ncurses/$what" ] ;;
    file) [ -e "$what" ] ;;
  esac
}

missing=()
reasons=()
for requirement in "${requirements[@]}"; do
  IFS='|' read -r package probe reason <<<"$requirement"
  found $probe || { missing+=("$package"); reasons+=("  $package: $reason (${probe#* })"); }
done
[ ${#missing[@]} -eq 0 ] && exit 0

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

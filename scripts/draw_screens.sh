#!/usr/bin/env bash
# Draws the README's pictures of farlim1's screens from the screens the program itself leaves
# (FARLIM_SCREEN_DUMP): docs/menu.svg, the menu, and docs/directory.svg, the directory (menu
# choice 1) with the example definitions of examples/first.keys loaded, on a machine image of
# its own. tests/screen_pictures_test.cpp fails when the committed pictures differ from these.
#
#   scripts/draw_screens.sh [--build DIR] [--out DIR]
#
# --build DIR: use farlim, farlim1, farlim-keys and farlim_screen_picture as built there;
# without it they are built into build-programs/ first (no test libraries needed).
# --out DIR: where the pictures go (default docs/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: scripts/draw_screens.sh [--build DIR] [--out DIR]" >&2
  exit 2
}
build=
out=$here/docs
while [ $# -gt 0 ]; do
  case $1 in
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    *) usage ;;
  esac
done
if [ -z "$build" ]; then
  "$here/scripts/setup.sh" programs
  build=$here/build-programs
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target farlim farlim1 farlim-keys farlim_screen_picture \
    >/dev/null
fi
build=$(cd "$build" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/farlim-screens.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# None of the user's settings (a DOS version, drives) may change what is drawn.
while read -r setting; do unset "$setting"; done < <(env | sed -n 's/^\(FARLIM_[A-Za-z0-9_]*\)=.*/\1/p')
export FARLIM_MACHINE=$scratch/machine
cd "$scratch"
"$build/farlim" >/dev/null
"$build/farlim-keys" compile "$here/examples/first.keys" -o FIRST.KDF
"$build/farlim1" FIRST.KDF /l </dev/null >/dev/null

# draw NAME KEYS TITLE: farlim1 given KEYS, then waiting for one more key on the screen to draw;
# the end of its input ends the run there (status 3), and the dump holds that screen.
draw() {
  local name=$1 keys=$2 title=$3 status=0
  printf %s "$keys" | FARLIM_SCREEN_DUMP="$scratch/$name.dump" "$build/farlim1" \
    >/dev/null 2>"$scratch/$name.err" || status=$?
  if [ "$status" -ne 3 ]; then
    echo "draw_screens: farlim1 ended with status $status, not waiting for a key:" >&2
    cat "$scratch/$name.err" >&2
    exit 1
  fi
  "$build/farlim_screen_picture" "$scratch/$name.dump" "$title" >"$scratch/$name.svg"
  mv "$scratch/$name.svg" "$out/$name.svg"
}
draw menu "" "The FARLIM1 menu"
draw directory 1 "The FARLIM1 directory of defined keys, with examples/first.keys loaded"
echo "draw_screens: $out/menu.svg and $out/directory.svg"

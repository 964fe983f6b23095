#!/usr/bin/env bash
# Sets up and builds the programs alone (into build-programs/: no test libraries needed), loads
# the engine into the machine image if it is not loaded (a freshly loaded engine gets the
# example definitions of examples/first.keys), and starts farlim1 (the menu, or the option
# given: ./run.sh MYKEYS /l).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build-programs"
"$here/scripts/setup.sh" programs
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target farlim farlim1 farlim-keys >/dev/null
# Only an engine loaded just now gets the examples: one loaded before keeps its definitions.
if [ "$("$build/farlim")" = "FARLIM loaded" ]; then
  examples="$build/examples"
  mkdir -p "$examples"
  # Drive X: is the examples' directory for this one load; a failure does not stop the menu.
  { "$build/farlim-keys" compile "$here/examples/first.keys" -o "$examples/FIRST.KDF" &&
    FARLIM_DRIVE_X="$examples" "$build/farlim1" X:FIRST.KDF /l </dev/null >/dev/null; } ||
    echo "run.sh: the example definitions could not be loaded" >&2
fi
exec "$build/farlim1" "$@"

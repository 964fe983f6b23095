#!/usr/bin/env bash
# Sets up and builds, loads the engine into the machine image if it is not loaded, and starts
# farlim1 (the menu, or the option given: ./run.sh MYKEYS /l).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j"$(nproc)" --target farlim farlim1 >/dev/null
"$here/build/farlim" >/dev/null
exec "$here/build/farlim1" "$@"

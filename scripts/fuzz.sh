#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/*_fuzz.cpp) with clang into build-fuzz/ and runs each for
# SECONDS (default 60) over a scratch copy of its seeds, tests/fuzz/corpus/TARGET/, which stays
# as committed. Reproducers of crashes, timeouts and leaks go to build-fuzz/findings/, each
# target's output to build-fuzz/TARGET.log. Exits non-zero when any target found anything.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS-per-target]" >&2
  exit 2
fi

scripts/setup.sh
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
updated=false
install() {
  echo "fuzz: installing $*"
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  $updated || "${as_root[@]}" apt-get update -q
  updated=true
  "${as_root[@]}" apt-get install -y -q "$@"
}
# clang, then the sanitizer and libFuzzer runtimes of its own major version.
installed clang || install clang
runtime=libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev
installed "$runtime" || install "$runtime"

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFARLIM_FUZZ=ON
cmake --build build-fuzz -j"$(nproc)"

findings=build-fuzz/findings
scratch=build-fuzz/scratch
rm -rf "$scratch"
mkdir -p "$findings" "$scratch/tmp"
export TMPDIR=$PWD/$scratch/tmp  # the targets' machines and drive directories
passed=0
failed=0
for source in tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  corpus=$scratch/corpus/$target
  mkdir -p "$corpus"
  if [ -d "tests/fuzz/corpus/$target" ]; then cp -R "tests/fuzz/corpus/$target/." "$corpus/"; fi
  # A target may ask for options of its own in a line "// libFuzzer options: ..."
  read -r -a options <<<"$(sed -n 's|^// libFuzzer options: ||p' "$source" | head -n 1)"
  log=build-fuzz/$target.log
  result=0
  "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" "${options[@]}" "$corpus" >"$log" 2>&1 || result=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  printf 'fuzz: %-24s %8s exec/s %12s executions in %ss\n' "$target" "${rate:-?}" \
    "${executions:-?}" "$seconds"
  if [ "$result" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz: $target found something (exit status $result); the whole output is in $log"
    grep -E "fuzz breach|ERROR:|SUMMARY:|Test unit written|artifact_prefix" "$log" | head -n 20 || true
  fi
done
rm -rf "$scratch"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

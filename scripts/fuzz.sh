#!/usr/bin/env bash
# Fuzzing with the targets of tests/fuzz/ (*_fuzz.cpp), built with clang into build-fuzz/.
#
#   scripts/fuzz.sh [SECONDS] [--jobs N] [--keep] [--runs N] [--targets A,B]
#     Runs the targets side by side for SECONDS (default 60), each over a scratch copy of its
#     seeds in tests/fuzz/corpus/TARGET/, with the jobs (default: one per core) shared out among
#     them; a target's workers share its corpus. With fewer jobs than targets they run in turns,
#     one worker each. --runs: at least N executions per target (split among its workers), the
#     seconds then only a bound. --targets: only those. --keep: the inputs that reached code the
#     committed seeds do not are merged into tests/fuzz/corpus/TARGET/ (libFuzzer's -merge=1
#     on edges alone, -use_counters=0, so that the corpus stays small), so that the next
#     campaign starts there.
#     Reproducers of crashes, timeouts and leaks go to build-fuzz/findings/, the workers' output to
#     build-fuzz/logs/. Exits non-zero when any target found anything.
#
#   scripts/fuzz.sh --coverage
#     Builds the targets with clang's source-based coverage into build-coverage/, runs each over
#     its corpus in tests/fuzz/corpus/, and prints the summary and, as FILE:LINE, every line of
#     files/, engine/, platform/dos/, the key decoder and the key replacer that no input reached.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh [SECONDS] [--jobs N] [--keep] [--runs N] [--targets A,B]" >&2
  echo "       scripts/fuzz.sh --coverage" >&2
  exit 2
}
number() { [[ ${1:-} =~ ^[1-9][0-9]*$ ]] || usage; }

seconds=60
jobs=$(nproc)
keep=false
coverage=false
runs=
only=
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) number "${2:-}"; jobs=$2; shift 2 ;;
    --runs) number "${2:-}"; runs=$2; shift 2 ;;
    --targets) [ -n "${2:-}" ] || usage; only=$2; shift 2 ;;
    --keep) keep=true; shift ;;
    --coverage) coverage=true; shift ;;
    *) number "$1"; seconds=$1; shift ;;
  esac
done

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
# clang, then the sanitizer and libFuzzer runtimes of its own major version (and for the
# coverage report its llvm tools).
installed clang || install clang
version=$(clang++ -dumpversion | cut -d. -f1)
installed "libclang-rt-$version-dev" || install "libclang-rt-$version-dev"

targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  if [ -z "$only" ] || [[ ",$only," == *",$target,"* ]]; then targets+=("$target"); fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target named $only" >&2; exit 2; }

# The options a target asks for in a line "// libFuzzer options: ...".
options_of() { sed -n 's|^// libFuzzer options: ||p' "tests/fuzz/$1.cpp" | head -n 1; }

if $coverage; then
  installed "llvm-$version" || install "llvm-$version"
  build=build-coverage
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DFARLIM_FUZZ=ON -DFARLIM_FUZZ_COVERAGE=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  rm -rf "$build/profiles"
  mkdir -p "$build/profiles" "$build/tmp"
  objects=()
  for target in "${targets[@]}"; do
    read -r -a options <<<"$(options_of "$target")"
    LLVM_PROFILE_FILE="$PWD/$build/profiles/$target.profraw" TMPDIR=$PWD/$build/tmp \
      "$build/$target" "${options[@]}" "tests/fuzz/corpus/$target"
    objects+=(-object "$build/$target")
  done
  "llvm-profdata-$version" merge -sparse "$build"/profiles/*.profraw -o "$build/corpus.profdata"
  sources='^(files/|engine/|platform/dos/|platform/terminal/key_decoder\.|resident/key_replacer\.)'
  files=()
  for file in files/* engine/* platform/dos/* platform/terminal/key_decoder.* resident/key_replacer.*; do
    files+=("$PWD/$file")
  done
  "llvm-cov-$version" report "${objects[@]:1}" -instr-profile="$build/corpus.profdata" \
    "${files[@]}" | sed "s|$PWD/||"
  echo "fuzz: lines that no input of the corpus reaches:"
  "llvm-cov-$version" export -format=lcov "${objects[@]:1}" \
    -instr-profile="$build/corpus.profdata" "${files[@]}" |
    awk -v root="$PWD/" -v keep="$sources" '
      /^SF:/ { file = substr($0, 4); sub("^" root, "", file); wanted = file ~ keep }
      wanted && /^DA:/ { split(substr($0, 4), field, ","); if (field[2] == 0) print file ":" field[1] }'
  exit 0
fi

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFARLIM_FUZZ=ON -DFARLIM_FUZZ_COVERAGE=OFF
cmake --build build-fuzz -j"$(nproc)"

findings=build-fuzz/findings
logs=build-fuzz/logs
scratch=build-fuzz/scratch
rm -rf "$scratch" "$logs"
mkdir -p "$findings" "$logs" "$scratch"
# The targets' machines and drive directories: in memory where the host has a tmpfs for it.
machines=$(mktemp -d /dev/shm/farlim-fuzz.XXXXXX 2>/dev/null || mktemp -d "$PWD/$scratch/tmp.XXXXXX")
trap 'rm -rf "$machines"' EXIT
export TMPDIR=$machines

# Workers per target: the jobs shared out, the first targets taking what is left over; with
# fewer jobs than targets, one each, as many targets at a time as there are jobs.
count=${#targets[@]}
declare -A workers
for i in "${!targets[@]}"; do
  if [ "$jobs" -ge "$count" ]; then
    workers[${targets[$i]}]=$((jobs / count + (i < jobs % count ? 1 : 0)))
  else
    workers[${targets[$i]}]=1
  fi
done
at_once=$((jobs < count ? jobs : count))

passed=0
failed=0
for ((first = 0; first < count; first += at_once)); do
  started=()
  began=$SECONDS
  for target in "${targets[@]:first:at_once}"; do
    corpus=$scratch/corpus/$target
    mkdir -p "$corpus"
    if [ -d "tests/fuzz/corpus/$target" ]; then cp -R "tests/fuzz/corpus/$target/." "$corpus/"; fi
    read -r -a options <<<"$(options_of "$target")"
    limit=()
    if [ -n "$runs" ]; then
      limit=(-runs=$(((runs + workers[$target] - 1) / workers[$target])))
    fi
    for ((worker = 1; worker <= workers[$target]; worker++)); do
      "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" "${limit[@]}" "${options[@]}" "$corpus" \
        >"$logs/$target.$worker.log" 2>&1 &
      started+=("$target:$worker:$!")
    done
  done
  declare -A status=()
  for entry in "${started[@]}"; do
    IFS=: read -r target worker pid <<<"$entry"
    result=0
    wait "$pid" || result=$?
    [ "$result" -eq 0 ] || status[$target]="${status[$target]:-} worker $worker: exit status $result"
  done
  for target in "${targets[@]:first:at_once}"; do
    executions=0
    rate=0
    for log in "$logs/$target".*.log; do
      executions=$((executions + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 | grep . || echo 0)))
      rate=$((rate + $(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1 | grep . || echo 0)))
    done
    printf 'fuzz: %-20s %2d workers %8d exec/s each %12d executions in %ss\n' "$target" \
      "${workers[$target]}" "$((rate / workers[$target]))" "$executions" "$((SECONDS - began))"
    if [ -z "${status[$target]:-}" ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "fuzz: $target found something:${status[$target]}; the output is in $logs/$target.*.log"
      grep -h -E "fuzz breach|ERROR:|SUMMARY:|Test unit written" "$logs/$target".*.log | head -n 20 || true
    fi
  done
  unset status
done

if $keep; then
  for target in "${targets[@]}"; do
    read -r -a options <<<"$(options_of "$target")"
    kept=tests/fuzz/corpus/$target
    mkdir -p "$kept"
    before=$(find "$kept" -type f | wc -l)
    "build-fuzz/$target" -merge=1 -use_counters=0 -timeout=10 "${options[@]}" "$kept" \
      "$scratch/corpus/$target" \
      >"$logs/$target.merge.log" 2>&1 || { echo "fuzz: the merge of $target failed: $logs/$target.merge.log"; failed=$((failed + 1)); }
    after=$(find "$kept" -type f | wc -l)
    echo "fuzz: $target: $((after - before)) inputs kept, $after in $kept" \
      "($(find "$kept" -type f -exec cat {} + | wc -c) bytes)"
  done
fi

rm -rf "$scratch"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

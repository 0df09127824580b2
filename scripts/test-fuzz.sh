#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time;
# fails on the first crash, leak, sanitizer report or failed check, leaving
# the input in build/fuzz/artifacts/.
# Usage: scripts/test-fuzz.sh [seconds per target] [target ...]
#   default: 12 seconds for each of the five targets, about a minute in all.
# The corpus each target grows is kept in build/fuzz/corpus/<target> and
# used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
seconds=${1:-12}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(ini_load ini_edit repair command_line number)

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLINKFIX_FUZZ=ON -DLINKFIX_TESTS=OFF -DLINKFIX_SANITIZE=OFF -DLINKFIX_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
mkdir -p "$build/artifacts"

for target in "${targets[@]}"; do
  case $target in
    ini_load|ini_edit|repair) max_len=16384; seeds=(fuzz/seeds/ini tests/fixtures examples); dict=(-dict=fuzz/ini.dict) ;;
    command_line) max_len=4096; seeds=(fuzz/seeds/command_line); dict=() ;;
    number) max_len=64; seeds=(fuzz/seeds/number); dict=() ;;
    *) echo "unknown target $target" >&2; exit 2 ;;
  esac
  corpus=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus"
  echo "=== fuzz $target, ${seconds}s"
  if ! timeout --kill-after=10 $((seconds + 120)) "$build/fuzz/${target}_fuzzer" \
      -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${dict[@]}" \
      "$corpus" "${seeds[@]}" 2>"$log"; then
    tail -n 60 "$log"
    echo "fuzz $target FAILED; the input is in $build/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "    $runs inputs, corpus $(find "$corpus" -type f | wc -l) files, nothing found"
done

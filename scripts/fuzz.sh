#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time, starting from the committed seeds in fuzz/corpus/<name>.
# New inputs go to build/fuzz/corpus/<name>; crashes to build/fuzz/crashes/.
# Usage: scripts/fuzz.sh [seconds per fuzzer, default 60] [fuzzer names...]
# Needs: clang libclang-rt-dev libgif-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_BUILD_FUZZERS=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
  -DVELMORA_WERROR=ON >/dev/null
cmake --build build/fuzz -j"$jobs"

if (($# == 0)); then
  set -- $(cd fuzz && ls *_fuzzer.cpp | sed 's/\.cpp$//')
fi

mkdir -p build/fuzz/crashes
for name in "$@"; do
  mkdir -p "build/fuzz/corpus/$name"
  log="build/fuzz/$name.log"
  echo "fuzzing $name for ${seconds}s"
  if ! UBSAN_OPTIONS=print_stacktrace=1 "build/fuzz/$name" -max_total_time="$seconds" \
      -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/crashes/$name-" \
      "build/fuzz/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name: FAILED (see $log and build/fuzz/crashes/)" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" | sed "s/^/$name: /"
done

#!/usr/bin/env bash
# Fuzzes the image loader with libFuzzer: builds the fuzz target with clang-14 (ASan+UBSan) in build/fuzz
# and runs it for the given seconds (default 60) on one core, over a working corpus that starts as a copy of
# tests/render/image_corpus and keeps what earlier runs found. Prints the executions and any crash; an input
# that crashed the target is left in build/fuzz/artifacts and belongs in tests/render/image_corpus once fixed.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac

scripts/setup.sh
build=build/fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZIRK_SANITIZE=fuzzer -DZIRK_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" --target zirk_load_image_fuzzer -- -j4

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
cp -n tests/render/image_corpus/* "$corpus"/
log="$build/fuzz.log"
before=$(find "$artifacts" -type f | sort)

status=0
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/tests/render/zirk_load_image_fuzzer" "$corpus" -max_total_time="$seconds" -timeout=25 -max_len=65536 \
  -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
found=$(comm -13 <(echo "$before") <(find "$artifacts" -type f | sort) | sed '/^$/d')
echo "fuzz: ${executions:-?} executions in up to $seconds s; corpus $(find "$corpus" -type f | wc -l) inputs; log $log"
if [ "$status" -ne 0 ] || [ -n "$found" ]; then
  echo "fuzz: the target failed (exit $status); inputs that broke it:" >&2
  echo "$found" >&2
  grep -m1 -A20 -E "ERROR: (AddressSanitizer|libFuzzer)|runtime error|load_image_fuzzer:" "$log" >&2 || true
  exit 1
fi
echo "fuzz: no crash"

#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the unit tests
# in a normal build, again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), and each fuzz target for a bounded time.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${KO_FUZZ_SECONDS:-20}

echo "== build (gcc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== build (clang, ASan + UBSan, fuzz targets)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKO_SANITIZE=ON -DKO_FUZZ=ON -DKO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

echo "== unit tests"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== fuzz targets (${fuzz_seconds}s each)"
shopt -s nullglob
for target in build-asan/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus=fuzz/corpus/$name
  work=build-asan/fuzz/work/$name
  mkdir -p "$work"
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" "$corpus" 2>&1 | tail -n 12
done
echo "all tests passed"

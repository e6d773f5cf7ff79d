#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the unit tests
# in a normal build, again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang) together with a replay of each fuzz seed corpus, again under
# ThreadSanitizer (clang), and each fuzz target for a bounded time.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${KO_FUZZ_SECONDS:-20}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

echo "== build (gcc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== build (clang, ASan + UBSan, fuzz targets)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
  -DKO_SANITIZE=ON -DKO_FUZZ=ON -DKO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

echo "== build (clang, TSan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
  -DKO_TSAN=ON -DKO_FUZZ=OFF -DKO_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"

# Every test stage runs even when an earlier one failed, so one run shows
# all failures; the script fails at the end.
failed=()

# Each stage's output is kept, so the end of the run can repeat what
# failed where a reader of only the last lines sees it.
logs=build/test-logs
mkdir -p "$logs"
run_stage() {
  local name=$1 log=$2 rc=0
  shift 2
  "$@" 2>&1 | tee "$log" || rc=$?
  [ "$rc" -eq 0 ] || { echo "-- $name FAILED (exit $rc)" | tee -a "$log"; failed+=("$name"); }
}

echo "== unit tests"
run_stage "unit tests" "$logs/unit.log" ctest --test-dir build -j "$jobs" --output-on-failure

echo "== unit tests and fuzz corpus replay under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_stage "ASan + UBSan tests" "$logs/asan.log" \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

# Without address-space randomisation: ThreadSanitizer's fixed shadow
# layout cannot always be mapped on kernels that randomise with more bits.
echo "== unit tests under TSan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_stage "TSan tests" "$logs/tsan.log" \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan -j "$jobs" --output-on-failure

# Each benchmark program once, listing its tests: set-up and tear-down run
# even when no benchmark does, and a crash there fails the run. Driven by
# the sources, as the fuzz targets are; a build without benchmarks has no
# bench folder.
echo "== benchmark programs list their tests"
shopt -s nullglob
if [ -d build/bench ]; then
  for src in bench/*_bench.cpp; do
    name=$(basename "$src" .cpp)
    run_stage "bench $name" "$logs/bench-$name.log" "build/bench/$name" --benchmark_list_tests
  done
else
  echo "-- build/bench not there (benchmarks not built), skipped"
fi

echo "== fuzz targets (${fuzz_seconds}s each)"
# Each target's new inputs and crash files stay in build-asan/fuzz; a passing
# run shows its final stats, a failing one its whole report.
# Driven by the sources, so a stale binary of a removed or split target in
# the build folder is not run.
sources=(fuzz/*_fuzz.cpp)
[ ${#sources[@]} -gt 0 ] || failed+=("fuzz: no targets in fuzz/")
for src in "${sources[@]}"; do
  name=$(basename "$src" _fuzz.cpp)
  target=build-asan/fuzz/${name}_fuzz
  corpus=fuzz/corpus/$name
  work=build-asan/fuzz/work/$name
  artifacts=build-asan/fuzz/artifacts/$name
  log=build-asan/fuzz/$name.log
  mkdir -p "$work" "$artifacts"
  echo "-- $name"
  rc=0
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "$corpus" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    tail -n 12 "$log"
  else
    cat "$log"
    echo "-- $name FAILED (exit $rc); crash input in $artifacts/"
    failed+=("fuzz $name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  # What failed, again at the end: the failing tests and the first lines
  # of each sanitizer report.
  for log in "$logs"/*.log; do
    grep -E '\*\*\*(Failed|Timeout|Exception)|\(Failed\)|\(Timeout\)|^(WARNING|ERROR|SUMMARY): [A-Za-z]+Sanitizer|FATAL: |runtime error:' \
      "$log" | head -n 40 | sed "s|^|$(basename "$log" .log): |" >&2 || true
  done
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all tests passed"

#!/usr/bin/env bash
# Builds and runs every test: the normal build (the library with every warning an
# error), a check of the Ninja build files, then AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer over the lock and log tests, KANVEL.dll
# under wine, the short stage of the network lab, and the fuzz targets for a bounded
# time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Nine fuzz targets at 18 s each keep the fuzzing within three minutes.
fuzz_seconds=${KANVEL_FUZZ_SECONDS:-18}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# Runs ctest and keeps its closing line for the total at the end.
run_ctest() {
  ctest "$@" | tee -a "$summary"
}

echo "== the sources follow .clang-format"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "format: every C and C++ source as .clang-format gives it"

echo "== normal build (the library with every warning an error)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKANVEL_STRICT=ON >/dev/null
cmake --build build/release -j"$jobs"
run_ctest --test-dir build/release --output-on-failure -j"$((jobs * 2))" --timeout 300

echo "== Ninja: the build files generate, and the target kanvel is the library alone"
cmake -G Ninja -S . -B build/ninja -DKANVEL_TESTS=OFF >/dev/null
ninja -C build/ninja -n >/dev/null
links=$(ninja -C build/ninja -n kanvel | grep 'Linking' || true)
if [ "$links" != "$(grep 'libkanvel\.so' <<<"$links")" ]; then
  echo "ninja: the target kanvel links more than libkanvel.so: $links"; exit 1
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# The installed-tree test and the COBOL example build programs outside CMake that
# cannot load an instrumented library; they ran in the normal build.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKANVEL_SANITIZE=address,undefined \
      -DKANVEL_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 run_ctest --test-dir build/asan --output-on-failure -j"$((jobs * 2))" \
      --timeout 600 -E 'Install|example_cobol'

echo "== ThreadSanitizer (locks, log, frame, threads connecting at once)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKANVEL_SANITIZE=thread -DKANVEL_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target test_named_lock test_log test_frame test_connect
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" \
  run_ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 600 \
        -R '^(NamedLock|LogRecord|ConfigureLog|LogRotation|LogStress|Dump|TraceSwitch|RegisterApiFunction|ConnectionTable|ApCall)\.|^ConnectTest\.(Threads|Concurrent)'

echo "== Windows: KANVEL.dll under wine"
scripts/test-wine.sh build/release | tee -a "$summary"

echo "== network lab: 4 terminals at 20 ms with 2 % loss (skipped where namespaces cannot be made)"
scripts/netlab.sh --check --build build/release | tee -a "$summary"

echo "== fuzz targets (${fuzz_seconds}s each)"
if ls tests/fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  # Built with clang, whose -Wconversion also checks sign conversions in the library.
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DKANVEL_FUZZ=ON -DKANVEL_STRICT=ON -DKANVEL_TESTS=OFF \
      -DKANVEL_BENCH=OFF >/dev/null
  fuzz_targets=$(for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
  # shellcheck disable=SC2086
  cmake --build build/fuzz -j"$jobs" --target $fuzz_targets
  for f in build/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="tests/fuzz/corpus_$(basename "$f" | sed 's/^fuzz_//')"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    # A crashing input is kept beside the log, out of the source tree.
    "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work." \
        "$work" >/dev/null 2>"$work.log" || {
      tail -50 "$work.log"; echo "fuzz target $f failed; input and log in $work.*"; exit 1; }
    rm -rf "$work" "$work.log"
    echo "fuzz $(basename "$f"): ok"
  done
fi
fuzzed=$(ls tests/fuzz/fuzz_*.cpp 2>/dev/null | wc -l)
ran=$(awk '/tests passed, 0 tests failed out of/ { n += $NF }
           /^netlab: [0-9]+ passed, 0 failed/ { n += $2 } END { print n + 0 }' "$summary")
skipped=$(awk '/^netlab: [0-9]+ passed, 0 failed, [0-9]+ skipped$/ { n += $6 } END { print n + 0 }' "$summary")
echo "tests: $((ran + fuzzed)) passed, 0 failed, $skipped skipped"

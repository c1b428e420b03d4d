#!/usr/bin/env bash
# Builds and runs every test: the normal build (the library with every warning an
# error), a check of the Ninja build files, then AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer over the lock and log tests, KANVEL.dll
# under wine, the short stage of the network lab, and the fuzz targets for a bounded
# time.
#
#   scripts/test-all.sh                          the whole run
#   scripts/test-all.sh --summary CTEST [STAGES]  only the closing line of saved outputs
set -euo pipefail
cd "$(dirname "$0")/.."

# The counts of ctest runs: the closing line of each gives the total and the failed;
# the tests it lists as not run are the skipped (those with "(Skipped)", which the
# total holds, are not passed).
ctest_counts() {
  awk '
    /^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$/ { total += $NF; failed += $4 }
    /^The following tests did not run:$/ { listing = 1; next }
    listing && /^\t/ { skipped++; if ($0 ~ /\(Skipped\)$/) inside++; next }
    { listing = 0 }
    END { print total - failed - inside, failed + 0, skipped + 0 }' "$1"
}
# The counts the wine stage and the network lab print: "== wine: N passed, N failed,
# N skipped", "netlab: N passed, N failed, N skipped".
stage_counts() {
  sed -n 's/^\(== wine\|netlab\): \([0-9]*\) passed, \([0-9]*\) failed\(, \([0-9]*\) skipped\)\{0,1\}$/\2 \3 \5/p' "$1" |
    awk '{ p += $1; f += $2; s += $3 } END { print p + 0, f + 0, s + 0 }'
}
# The closing line: ctest runs, the wine stage, the network lab and the fuzz targets
# that ran clean.
summary_line() {
  local p f s wp wf ws
  read -r p f s < <(ctest_counts "$1")
  read -r wp wf ws < <(stage_counts "$2")
  echo "tests: $((p + wp + ${3:-0})) passed, $((f + wf)) failed, $((s + ws)) skipped"
}
if [ "${1:-}" = "--summary" ]; then
  summary_line "$2" "${3:-/dev/null}" 0
  exit 0
fi

# Every package of the whole run, the wine set included, asked for at once.
scripts/install-deps.sh --all
jobs=$(nproc)
# Nine fuzz targets at 18 s each keep the fuzzing within three minutes.
fuzz_seconds=${KANVEL_FUZZ_SECONDS:-18}
summary=$(mktemp)
stage_summary=$(mktemp)
fuzzed=0
# The closing line is printed however the run ends, a failed stage included.
finish() {
  local status=$?
  [ "$status" -eq 0 ] || echo "test-all: a step failed (exit status $status)"
  summary_line "$summary" "$stage_summary" "$fuzzed"
  rm -f "$summary" "$stage_summary"
}
trap finish EXIT
# Runs ctest and keeps its output for the counts at the end.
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

echo "== ThreadSanitizer (locks, log, frame, threads connecting at once, fork, purge)"
# The tests labelled tsan in CMakeLists.txt, and the programs they need.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKANVEL_SANITIZE=thread -DKANVEL_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target kanvel_tsan_tests
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" \
  run_ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 600 -L tsan

echo "== Windows: KANVEL.dll under wine"
scripts/test-wine.sh build/release | tee -a "$stage_summary"

echo "== network lab: 4 terminals at 20 ms with 2 % loss (skipped where namespaces cannot be made)"
scripts/netlab.sh --check --build build/release | tee -a "$stage_summary"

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
    fuzzed=$((fuzzed + 1))
  done
fi

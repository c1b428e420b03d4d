#!/usr/bin/env bash
# Builds KANVEL.dll and its test programs with mingw-w64 and runs them under wine
# against the Linux simulator on loopback addresses:
#  - the DLL: only Windows system DLLs imported, the exports of core/exports.inc,
#    the version resource;
#  - tests/wine/cases.txt by the Linux and the Windows build of kanvel_cases, which
#    must both pass and print the same lines (the Windows run also checks every
#    export by ordinal);
#  - tests/wine/windows_cases.txt: named mutexes and sharing modes between two wine
#    processes, Windows paths in TERMINI and DEBUG_FILE;
#  - the C example, and the GoogleTest programs built for Windows.
# One wine prefix and one wine server for the run, both ended at the end.
#
#   scripts/test-wine.sh [LINUX-BUILD-DIR]     (default build/release; built if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux_build=${1:-build/release}
win_build=${KANVEL_WIN_BUILD:-build/win32}
jobs=$(nproc)

scripts/install-deps.sh --wine

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "wine: $1: ok"; }
fail() { failed=$((failed + 1)); echo "wine: $1: FAILED"; }
# Adds the "N passed, N failed" closing line of a program's output to the totals.
count() {
    local line
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$1" | tail -1 || true)
    if [ -z "$line" ]; then fail "$2 (no closing line)"; return; fi
    passed=$((passed + ${line%% passed*}))
    local f=${line#*, }
    failed=$((failed + ${f%% failed}))
}
# Adds the results of a GoogleTest program's output to the totals.
count_gtest() {
    local ok bad skip
    ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$1" | tail -1)
    bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:$/\1/p' "$1" | tail -1)
    skip=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:$/\1/p' "$1" | tail -1)
    if [ -z "$ok" ] && [ -z "$bad" ] && [ -z "$skip" ]; then fail "$2 (did not finish)"; return; fi
    passed=$((passed + ${ok:-0}))
    failed=$((failed + ${bad:-0}))
    skipped=$((skipped + ${skip:-0}))
    [ -z "$bad" ] || grep '^\[  FAILED  \]' "$1" | sed "s/^/wine: $2: /"
}

echo "== Linux build of the simulator and the library ($linux_build)"
if [ ! -x "$linux_build/bin/kanvel-sim" ] || [ ! -e "$linux_build/libkanvel.so.2" ]; then
    cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$linux_build" -j"$jobs" --target kanvel kanvel-sim
fi

echo "== Windows build ($win_build)"
cmake -S . -B "$win_build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
      -DCMAKE_BUILD_TYPE=Release -DKANVEL_STRICT=ON >/dev/null
cmake --build "$win_build" -j"$jobs"
dll=$win_build/KANVEL.dll
wine_tests=$win_build/tests/wine

work=$(mktemp -d /tmp/kanvel-wine-XXXXXX)
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sim_pids=()
server_started=
cleanup() {
    local pid
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    # Ends the wine server of this prefix only, and every wine process in it.
    if [ -n "$server_started" ]; then wineserver -k 2>/dev/null || true; fi
    [ -n "${KANVEL_WINE_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== The DLL"
imports=$(i686-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p' | sort -f | tr '\n' ' ')
foreign=$(echo "$imports" | tr ' ' '\n' | grep -viE '^(kernel32|msvcrt|ws2_32|user32|advapi32|ntdll)\.dll$' | grep . || true)
exports=$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -cE '^\s+\[' || true)
table=$(grep -cE '^KANVEL_(LIBRARY|OPERATION|OPERATION_AS|ONESHOT)\(' "$root/core/exports.inc")
if [ -z "$foreign" ] && [ "$exports" -eq "$table" ]; then pass "imports only $imports; $exports exports"
else fail "imports $imports (not system DLLs: ${foreign:-none}); $exports exports of the table's $table"; fi
resource=$(strings -el "$dll")
if grep -qx '2.02' <<<"$resource" && grep -qx 'KANVEL.dll' <<<"$resource" &&
   grep -q '^KANVEL - ' <<<"$resource"; then pass "version resource 2.02 of KANVEL.dll"
else fail "version resource"; fi

echo "== Wine prefix and server"
mkdir -p "$WINEPREFIX"
wineserver -p
server_started=yes
wineboot -i >/dev/null 2>&1

# Starts the simulator in the current directory; sets KANVEL_PORT and TERMINI.
start_sim() {
    "$root/$linux_build/bin/kanvel-sim" --config "$root/tests/wine/sim.ini" --write-ini terminal.ini \
        --ready-file ready 2>sim.log &
    sim_pids+=($!)
    local tries=0
    while [ ! -s ready ]; do
        if [ "$tries" -ge 100 ]; then echo "the simulator did not start"; cat sim.log; exit 1; fi
        tries=$((tries + 1))
        sleep 0.1
    done
    export KANVEL_PORT=$(cat ready)
}
# A fresh directory with the sample data and its own simulator.
fresh_dir() {
    mkdir -p "$work/$1"
    cd "$work/$1"
    cp "$root/examples/data/"* .
    start_sim
}
export DEBUG_LEVEL=0 DEBUG_FILE=kanvel.log DEBUG_SIZE=2 KANVEL_TIMEOUT=5
unset TERMINI KANVEL_LOCK_DIR DEBUG_TCPCOM

echo "== The table of cases: Linux build"
native=$work/kanvel_cases_native
cc -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -O1 "$root/tests/wine/kanvel_cases.c" -ldl -o "$native"
fresh_dir linux
KANVEL_LOCK_DIR=$PWD "$native" "$root/$linux_build/libkanvel.so.2" "$root/tests/wine/cases.txt" \
    >"$work/linux.out" || true
count "$work/linux.out" "cases, Linux"

echo "== The table of cases: Windows build under wine"
fresh_dir windows
cp "$root/$dll" "$root/$wine_tests/kanvel_cases.exe" .
wine kanvel_cases.exe KANVEL.dll "$root/tests/wine/cases.txt" "$root/core/exports.inc" \
    | tr -d '\r' >"$work/windows.out" || true
count "$work/windows.out" "cases, Windows"
# Both builds print the same line for every case.
case_lines() { grep -vE '^exports:|^[0-9]+ passed, [0-9]+ failed$' "$1"; }
if diff <(case_lines "$work/linux.out") <(case_lines "$work/windows.out") >"$work/diff.out"; then
    pass "both builds agree on $(case_lines "$work/linux.out" | grep -c .) cases"
else
    fail "the builds disagree"
    cat "$work/diff.out"
fi
grep -E 'FAILED|expected|cannot|missing' "$work/linux.out" "$work/windows.out" | sed 's/^/wine: /' || true

echo "== Windows only: a second process, Windows paths"
fresh_dir windows-only
cp "$root/$dll" "$root/$wine_tests/kanvel_cases.exe" .
mkdir logs.d
TERMINI=$(winepath -w "$PWD" 2>/dev/null) DEBUG_FILE='logs.d\kanvel' DEBUG_SIZE=1 \
    wine kanvel_cases.exe KANVEL.dll "$root/tests/wine/windows_cases.txt" \
    | tr -d '\r' >"$work/windows-only.out" || true
count "$work/windows-only.out" "Windows cases"
grep -E 'FAILED|expected|cannot|missing' "$work/windows-only.out" | sed 's/^/wine: /' || true

echo "== The C example under wine"
fresh_dir example
cp "$root/$dll" "$root/$wine_tests/kanvel-example-c.exe" .
if wine kanvel-example-c.exe T1 >"$work/example.out" 2>&1; then pass "examples/c/session.c"
else fail "examples/c/session.c"; cat "$work/example.out"; fi

echo "== GoogleTest programs under wine"
cd "$work"
# The programs and their filters, as tests/wine/CMakeLists.txt lists them.
while read -r exe filter; do
    name=${exe%.exe}
    out=$work/$name.out
    wine "$root/$wine_tests/$exe" --gtest_filter="$filter" 2>&1 | tr -d '\r' >"$out" || true
    count_gtest "$out" "$name"
done <"$root/$wine_tests/gtest_programs.txt"

echo "== wine: $passed passed, $failed failed, $skipped skipped"
total=$((passed + failed))
if [ "$failed" -eq 0 ]; then
    echo "100% tests passed, 0 tests failed out of $total"
else
    echo "$((passed * 100 / (total > 0 ? total : 1)))% tests passed, $failed tests failed out of $total"
    exit 1
fi

#!/bin/sh
# A short real session through the kanvel command against the simulator: one
# terminal reached directly, one behind an ISDN adapter, then the log report, and a
# download to a fleet of 32 terminals, two of them faulty, with the log's summary and
# page.
#
#   examples/demo.sh BUILD-DIR
#
# Needs no root (KANVEL_PORT names the simulator's port) and leaves nothing running:
# the simulator is stopped by its process id when the demo ends, however it ends.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD-DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/start_sim.sh"
kanvel=$build/bin/kanvel
sim=$build/bin/kanvel-sim
for program in "$kanvel" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; build first" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kanvel-demo-XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$work"
cp "$here"/data/ARTIKEL.DAT .

# T1 answers directly; T2 is reached by dialling 0815 through the adapter A1.
cat > sim.ini <<'INI'
[terminal T1]
address=127.0.0.1
[terminal T2]
address=127.0.0.2
call=0815
[adapter A1]
address=127.0.0.3
INI
# A fleet of 32 terminals F01 to F32 for the last step: F07's file store is full, and
# F19 answers every request with its own status 51.
i=1
while [ "$i" -le 32 ]; do
    name=$(printf 'F%02d' "$i")
    printf '[terminal %s]\naddress=127.0.1.%d\n' "$name" "$i" >> sim.ini
    case $name in
        F07) echo "full=yes" >> sim.ini ;;
        F19) echo "fault=status 51" >> sim.ini ;;
    esac
    i=$((i + 1))
done
start_simulator "$sim" "$work" --config sim.ini

echo "== terminal.ini written by the simulator"
cat terminal.ini

# Runs one command; a failing one ends the demo with a line that names it.
step() {
    echo
    echo "\$ kanvel $*"
    "$kanvel" "$@" || {
        status=$?
        echo "demo: FAILED: 'kanvel $*' exited with $status" >&2
        exit "$status"
    }
}

step download T1 ARTIKEL.DAT ARTIKEL --replace
step dir T1 directory.bin
step query-file T1 ARTIKEL
step upload T1 ARTIKEL.BACK ARTIKEL
if ! cmp ARTIKEL.DAT ARTIKEL.BACK; then
    echo "demo: FAILED: the uploaded file differs from the downloaded one" >&2
    exit 1
fi
echo "(the uploaded file equals the downloaded one)"
step clock set T1
step clock get T1
step type T1
step start T1

echo
echo "== the ISDN terminal, dialled through adapter A1"
step download T2 ARTIKEL.DAT ARTIKEL
step clock get T2

report() {
    echo
    echo "== $1 (kanvel log${2:+ $2})"
    # shellcheck disable=SC2086
    "$kanvel" log $2 || {
        status=$?
        echo "demo: FAILED: 'kanvel log $2' exited with $status" >&2
        exit "$status"
    }
}
report "report 1: every call of the demo" ""
report "report 2: only the uploads" "--function APUPL00B"
report "report 3: only the calls to the ISDN terminal T2" "--terminal t2"

echo
echo "== a fleet: one download to the 32 terminals F01 to F32 at once, two of them faulty"
echo "\$ kanvel --parallel 32 download --match 'F*' ARTIKEL.DAT ARTIKEL --replace"
status=0
"$kanvel" --parallel 32 download --match 'F*' ARTIKEL.DAT ARTIKEL --replace > fleet.txt || status=$?
# Each terminal's own lines first, then the summary: the summary is what matters here.
grep -v '^F[0-9][0-9]: downloaded' fleet.txt || true
if [ "$status" -ne 120 ] || [ "$(grep -c ' 00 Ok ' fleet.txt)" -ne 30 ] ||
   ! grep -q '^F07 *13 ' fleet.txt || ! grep -q '^F19 *51 ' fleet.txt; then
    echo "demo: FAILED: the fleet should end 120 with 30 terminals 00, F07 13 and F19 51" >&2
    exit 1
fi
echo "(exit status $status: some terminals of the set failed)"

# The report and the page of the whole log, kept beside the build.
out=$build/demo-log
mkdir -p "$out"
report "every terminal at a glance" "--summary"
"$kanvel" log -o "$out/report.txt"
"$kanvel" log --html "$out/calls.html"
echo
echo "demo: the report is in $out/report.txt and the page of the log in $out/calls.html"

echo
echo "demo: succeeded: every call answered 00, the fleet ended as its faults give, and the reports were printed"

#!/bin/sh
# Runs one program against a freshly started kanvel-sim and stops the simulator
# again, whatever happens.
#
#   run_with_sim.sh KANVEL-SIM WORK-DIR PROGRAM [ARGS...]
#
# WORK-DIR is made anew and becomes the current directory; it receives the sample
# data files, terminal.ini and the log. The simulator plays terminal T1 on a free
# loopback port, which KANVEL_PORT names. The exit status is the program's.
set -eu

sim=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/start_sim.sh"

rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$here"/data/* .

sim_pid=
trap 'if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi' EXIT
trap 'exit 130' INT TERM
start_simulator "$sim" "$work" --terminal T1@127.0.0.1

status=0
"$@" || status=$?
exit "$status"

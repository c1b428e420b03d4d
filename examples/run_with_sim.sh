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

rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$here"/data/* .

"$sim" --terminal T1@127.0.0.1 --write-ini terminal.ini --ready-file ready 2>sim.log &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# Wait for the simulator, at most 10 seconds.
tries=0
while [ ! -s ready ]; do
    if ! kill -0 "$sim_pid" 2>/dev/null || [ "$tries" -ge 100 ]; then
        echo "run_with_sim: the simulator did not start" >&2
        cat sim.log >&2
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
done

KANVEL_PORT=$(cat ready)
TERMINI=$work
KANVEL_LOCK_DIR=$work
DEBUG_LEVEL=0
DEBUG_FILE=$work/kanvel.log
export KANVEL_PORT TERMINI KANVEL_LOCK_DIR DEBUG_LEVEL DEBUG_FILE

status=0
"$@" || status=$?
exit "$status"

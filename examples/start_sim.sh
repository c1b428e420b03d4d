# Sourced by the example scripts: starts kanvel-sim in the current directory, waits
# (at most 10 seconds) until it listens, and exports the environment that points the
# library at it. Sets sim_pid; the caller stops the simulator by that process id.
# A simulator that exits, or is not ready in time, ends the script with its log.
#
#   start_simulator KANVEL-SIM WORK-DIR [SIMULATOR-OPTIONS...]
start_simulator() {
    _sim=$1
    _work=$2
    shift 2
    rm -f ready                    # a ready file left from an earlier run names an old port
    "$_sim" "$@" --write-ini terminal.ini --ready-file ready 2>sim.log &
    sim_pid=$!
    _tries=0
    while [ ! -s ready ]; do
        if ! kill -0 "$sim_pid" 2>/dev/null || [ "$_tries" -ge 100 ]; then
            if kill -0 "$sim_pid" 2>/dev/null; then
                echo "$0: the simulator did not get ready within 10 seconds" >&2
                kill "$sim_pid" 2>/dev/null || true
            else
                echo "$0: the simulator did not start" >&2
            fi
            cat sim.log >&2
            exit 1
        fi
        _tries=$((_tries + 1))
        sleep 0.1
    done
    KANVEL_PORT=$(cat ready)
    TERMINI=$_work
    KANVEL_LOCK_DIR=$_work
    DEBUG_LEVEL=0                  # call records in the log
    DEBUG_FILE=$_work/kanvel.log
    export KANVEL_PORT TERMINI KANVEL_LOCK_DIR DEBUG_LEVEL DEBUG_FILE
}

# Sourced by the example scripts: starts kanvel-sim in the current directory, waits
# (at most 10 seconds) until it listens, and exports the environment that points the
# library at it. Sets sim_pid; the caller stops the simulator by that process id.
#
#   start_simulator KANVEL-SIM WORK-DIR [SIMULATOR-OPTIONS...]
start_simulator() {
    _sim=$1
    _work=$2
    shift 2
    "$_sim" "$@" --write-ini terminal.ini --ready-file ready 2>sim.log &
    sim_pid=$!
    _tries=0
    while [ ! -s ready ]; do
        if ! kill -0 "$sim_pid" 2>/dev/null || [ "$_tries" -ge 100 ]; then
            echo "$0: the simulator did not start" >&2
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

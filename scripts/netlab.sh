#!/usr/bin/env bash
# A network lab for the kanvel command: simulated terminals, each in a network
# namespace of its own, reached from a host namespace over links with a set round
# trip, jitter and loss, and a benchmark of the command over them. Needs root;
# installs vde-switch, vde-wirefilter, nftables and jq when they are missing.
#
#   scripts/netlab.sh [--build DIR] --check
#       the test command's stage: 4 terminals at 20 ms with 2 % loss, downloads and
#       uploads on all of them at once (every success byte for byte, every failure
#       within its timeout), a transfer cut by an outage and tried again, and a lab
#       interrupted while it holds, which must leave nothing behind. Skipped (and
#       counted so) where network namespaces cannot be made.
#   scripts/netlab.sh [--build DIR] [--reps-small N] [--reps N] [--reps-large N]
#                     [--profiles LIST] [--fleet-profiles LIST] [--fleet LIST]
#       the lab's tables on stdout (about 30 minutes with the defaults): one
#       terminal's clock read, directory, 64 KiB and 1 MiB download and upload at
#       every profile against (records + 1) round trips, outages against
#       KANVEL_TIMEOUT, and fleets of terminals at once against one terminal.
#       A profile is ROUNDTRIP/LOSS: "20/2" adds 20 ms to the round trip (10 ms
#       each way, jitter a tenth of it) and drops 2 % of the frames each way.
#   scripts/netlab.sh [--build DIR] --hold [--terminals N] [--delay MS]
#                     [--jitter MS] [--loss PCT] [--ready-file FILE]
#       builds a lab and keeps it until SIGINT or SIGTERM, printing how to run
#       kanvel in it.
#
# The lab: a host namespace whose bridge br0 holds 10.77.0.1/16, and per terminal i
# a namespace with lab0 at 10.77.1.i, where kanvel-sim listens on 127.0.0.1:23 and
# nftables forwards the telnet port of lab0 to it. Each terminal's veth ends in the
# host namespace on a bridge of its own with a tap, which a vde_switch hub and a
# wirefilter (the delay and jitter) join to a second tap on br0; loss drops frames
# on those per-terminal bridges. No address outside these namespaces is used and
# the machine's own interfaces are never touched. Every process started is tracked
# by its id and ended, and every namespace (with the bridges, taps and veths in it)
# removed, on exit and on SIGINT or SIGTERM.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
build=$root/build/release
mode=table
terminals=4 delay=20 jitter=2 loss=2 ready_file=
reps_small=9 reps=3 reps_large=1
profiles="0/0 0/2 0/10 20/0 20/2 20/10 100/0 100/2 100/10"
fleet_profiles="0/0 20/0 100/0 20/2"
fleet_sizes="64 200"
max_terminals=250

usage() { sed -n '2,/^set -euo/p' "$script" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }

while [ $# -gt 0 ]; do
  case $1 in
    --check) mode=check ;;
    --hold) mode=hold ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    --terminals) terminals=$2; shift ;;
    --delay) delay=$2; shift ;;
    --jitter) jitter=$2; shift ;;
    --loss) loss=$2; shift ;;
    --ready-file) ready_file=$2; shift ;;
    --reps-small) reps_small=$2; shift ;;
    --reps) reps=$2; shift ;;
    --reps-large) reps_large=$2; shift ;;
    --profiles) profiles=${2//,/ }; shift ;;
    --fleet-profiles) fleet_profiles=${2//,/ }; shift ;;
    --fleet) fleet_sizes=${2//,/ }; shift ;;
    -h|--help) usage ;;
    *) echo "netlab: unknown option $1" >&2; usage 2 >&2 ;;
  esac
  shift
done

say() { echo "netlab: $*" >&2; }
die() { say "$*"; exit 1; }
number() { [[ $2 =~ ^[0-9]+([.][0-9]+)?$ ]] || die "$1 takes a number, not '$2'"; }
number --delay "$delay"; number --jitter "$jitter"; number --loss "$loss"
[[ $terminals =~ ^[0-9]+$ ]] && [ "$terminals" -ge 1 ] && [ "$terminals" -le $max_terminals ] ||
  die "--terminals takes 1 to $max_terminals"

prefix=netlab-$$            # every namespace of this run begins with it
hns=$prefix-h               # the host side
lab=                        # the run's directory: terminal.ini, stores, logs, traces
port=23                     # the telnet port, where the library connects
namespaces=()
tracked_pids=()             # simulators, switches, the hold's pause
declare -A tracked_groups=()  # process groups: wirefilters, jobs in the host namespace
declare -A wf_group=()        # terminal -> its wirefilter's process group
declare -A sim_pid=()         # terminal -> its simulator
kenv=()
bad=0                       # set when a step of the tables failed its check

address() { echo "10.77.1.$1"; }
mac() { printf '02:77:00:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }
host_mac=02:77:ff:00:00:01

# ---------------------------------------------------------------- cleaning up

alive() { local s; s=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $s != Z* ]]; }

# Counts the tracked processes still running (zombies count as ended).
survivors() {
  ps -e -o pid=,pgid=,stat= | awk -v pids="${tracked_pids[*]}" -v groups="${!tracked_groups[*]}" '
    BEGIN { n = split(pids, a, " "); for (i = 1; i <= n; i++) P[a[i]] = 1
            n = split(groups, b, " "); for (i = 1; i <= n; i++) G[b[i]] = 1 }
    $3 !~ /^Z/ && (($1 in P) || ($2 in G)) { c++ }
    END { print c + 0 }'
}

# Signals the tracked processes and groups that still run, and only those: the id
# of one that ended may since have gone to another process.
signal_tracked() {
  local id
  for id in $(ps -e -o pid=,pgid=,stat= | awk -v pids="${tracked_pids[*]}" -v groups="${!tracked_groups[*]}" '
      BEGIN { n = split(pids, a, " "); for (i = 1; i <= n; i++) P[a[i]] = 1
              n = split(groups, b, " "); for (i = 1; i <= n; i++) G[b[i]] = 1 }
      $3 ~ /^Z/ { next }
      $1 in P { print $1 }
      $2 in G && !($2 in seen) { seen[$2] = 1; print "-" $2 }'); do
    kill "-$1" -- "$id" 2>/dev/null
  done
}

set_traps() {
  trap 'on_signal 130' INT
  trap 'on_signal 143' TERM
}

cleaned=0
cleanup() {
  [ "$cleaned" = 1 ] && return 0
  cleaned=1
  local errexit=${-//[^e]/}
  set +e
  trap '' INT TERM   # a second signal must not cut the cleaning short
  local n p ns
  signal_tracked TERM
  for ((n = 0; n < 50; n++)); do   # 5 s at most, then they are killed
    [ "$(survivors)" = 0 ] && break
    sleep 0.1
  done
  signal_tracked KILL
  # Anything else still inside the lab's namespaces was started by this run too.
  for ns in "${namespaces[@]}"; do
    [ -e "/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  done
  for p in "${tracked_pids[@]}" "${!tracked_groups[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns"
  done
  [ -n "$lab" ] && rm -rf "$lab"
  tracked_pids=()
  tracked_groups=()
  wf_group=()
  sim_pid=()
  namespaces=()
  lab=
  set_traps
  [ -n "$errexit" ] && set -e
  return 0
}

on_signal() { trap '' INT TERM; say "interrupted: removing the lab"; exit "$1"; }
trap cleanup EXIT
set_traps

# ---------------------------------------------------------------- jobs

# Starts a command in a process group of its own, tracked; its id is left in $job.
start_job() {
  setsid "$@" &
  job=$!
  tracked_groups[$job]=job
}

# Waits for a job started by start_job and gives its exit status.
wait_job() {
  local rc=0
  wait "$1" || rc=$?
  unset "tracked_groups[$1]"
  return $rc
}

run_job() { start_job "$@"; wait_job "$job"; }

# What runs inside the host namespace. Each is passed along with declare -f.

# Runs one kanvel command with --trace and writes the trace to FILE with the time
# of every line: "start" first, then the trace and any message, last "exit RC".
# Leading NAME=VALUE arguments go into the command's environment.
nl_run() {  # FILE TIMEOUT [NAME=VALUE...] ARGS...
  local file=$1 timeout=$2 vars=()
  shift 2
  while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  {
    echo "$EPOCHREALTIME start"
    { env KANVEL_TIMEOUT="$timeout" "${vars[@]}" kanvel --trace "$@" 2>&1 >/dev/null; echo "exit $?"; } |
      while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done
  } >"$file"
}

# Round trips to ADDRESS: COUNT TCP connects, the time of each in ms, one a line.
nl_rtt() {  # ADDRESS PORT COUNT
  local k
  for ((k = 0; k < $3; k++)); do
    timeout 10 bash -c 't0=$EPOCHREALTIME; exec 3<>"/dev/tcp/$0/$1" || exit 1; t1=$EPOCHREALTIME
                        echo "$t0 $t1"' "$1" "$2" 2>/dev/null |
      awk '{ printf "%.3f\n", ($2 - $1) * 1000 }'
  done
}

# Waits until terminals 1..N accept a connection (each up to 100 tries).
nl_reach() {  # N PORT
  local i k ok=1 probes=()
  for ((i = 1; i <= $1; i++)); do
    (
      for ((k = 0; k < 100; k++)); do
        timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "10.77.1.$i" "$2" 2>/dev/null && exit 0
        sleep 0.1
      done
      echo "netlab: terminal T$i at 10.77.1.$i is not reachable" >&2
      exit 1
    ) &
    probes+=($!)
  done
  for k in "${probes[@]}"; do wait "$k" || ok=0; done
  [ "$ok" = 1 ]
}

# Starts a wirefilter for terminals 1..N between the hub of its link and its tap on
# br0, each in a session of its own whose id goes to DIR/wfI.pid. The pipe from
# sleep keeps the filter's console open.
nl_wirefilters() {  # N DIR DELAY
  local i
  for ((i = 1; i <= $1; i++)); do
    setsid -f sh -c 'echo $$ >"$0"; sleep infinity | wirefilter -v "$1:tap://$2" -d "$3"' \
      "$2/wf$i.pid" "$2/sw$i" "tb$i" "$3" </dev/null >"$2/wf$i.log" 2>&1
  done
}

nl_switches() {  # N DIR
  local i
  for ((i = 1; i <= $1; i++)); do
    vde_switch --daemon --hub --tap "ta$i" --sock "$2/sw$i" --pidfile "$2/sw$i.pid" \
      </dev/null >"$2/sw$i.log" 2>&1 || { echo "netlab: vde_switch $i failed" >&2; return 1; }
  done
}

# The fleet: terminals 1..N at once, running the STEPs one after the other (a STEP
# is "TIMEOUT kanvel-arguments": the word T%i names the terminal, {terminal} in a
# host file name stands for the terminal's name and %i elsewhere for its number).
# One terminal runs each step as a process of its own with its trace in DIR/t1-sK.
# More run each step as one "kanvel --parallel N --json" over the list T1,...,TN
# (%i in a NAME=VALUE becomes "all": one process, one value); its JSON lines go to
# DIR/sK.json and each terminal's result, in the form of step_result, to
# DIR/tI-sK.result. With PROBE set, round trips to that address are taken
# meanwhile into DIR/rtt. DIR/begin and DIR/end hold the fleet's first start and
# last end. This is the one place that drives many terminals at once.
nl_fleet() {  # DIR N STEP...
  local dir=$1 n=$2 i k step probe='' list='' word words args rc
  shift 2
  if [ -n "${PROBE:-}" ]; then
    (
      for ((k = 0; k < 2000; k++)); do
        [ -e "$dir/stop" ] && break
        nl_rtt "$PROBE" "$PORT" 1 >>"$dir/rtt"
        sleep 0.05
      done
    ) &
    probe=$!
  fi
  for ((i = 1; i <= n; i++)); do list+="${list:+,}T$i"; done
  echo "$EPOCHREALTIME" >"$dir/begin"
  k=0
  for step in "$@"; do
    k=$((k + 1))
    if [ "$n" = 1 ]; then
      step=${step//\{terminal\}/T1}
      read -r -a words <<<"${step//%i/1}"
      nl_run "$dir/t1-s$k" "${words[@]}"
      continue
    fi
    read -r -a words <<<"$step"
    args=()
    for word in "${words[@]:1}"; do
      case $word in
        T%i) args+=("$list") ;;
        *=*) args+=("${word//%i/all}") ;;
        *) args+=("$word") ;;
      esac
    done
    local vars=()
    while [[ ${args[0]} == *=* ]]; do vars+=("${args[0]}"); args=("${args[@]:1}"); done
    rc=0
    env KANVEL_TIMEOUT="${words[0]}" "${vars[@]}" kanvel --parallel "$n" --json "${args[@]}" \
      >"$dir/s$k.json" 2>"$dir/s$k.err" || rc=$?
    echo "$rc" >"$dir/s$k.rc"
    # A failure may have made progress for as long as the slowest success of its step
    # before its last answer stalled: what it took beyond that is its wait.
    jq -r -s --argjson n "$n" --argjson rc "$rc" '
      (map(select(.code == 0) | .seconds) | max // 0) as $slowest
      | (map({key: .terminal, value: .}) | from_entries) as $by
      | (($rc == 0 and all(.[]; .code == 0)) or ($rc == 120 and any(.[]; .code != 0))) as $consistent
      | range(1; $n + 1) | "T\(.)" as $t | $by[$t] as $r
      | if $r == null or $r.code == null or ($consistent | not) then "\($t) none 0 0 0 no result (exit \($rc))"
        elif $r.code == 0 then "\($t) 0 \($r.seconds) 0 0"
        else "\($t) \($r.code) \($r.seconds) 0 \([$r.seconds - $slowest, 0] | max)"
             + " kanvel: \(if $r.code < 10 then "0" else "" end)\($r.code) \($r.name): \($r.explanation)"
        end' "$dir/s$k.json" 2>>"$dir/s$k.err" |
      while read -r word rest; do echo "$rest" >"$dir/t${word#T}-s$k.result"; done
    for ((i = 1; i <= n; i++)); do
      [ -s "$dir/t$i-s$k.result" ] || echo "none 0 0 0 no result (exit $rc)" >"$dir/t$i-s$k.result"
    done
  done
  echo "$EPOCHREALTIME" >"$dir/end"
  if [ -n "$probe" ]; then
    : >"$dir/stop"
    wait "$probe"
  fi
}

host_functions=$(declare -f nl_run nl_rtt nl_reach nl_wirefilters nl_switches nl_fleet)

# Runs bash CODE in the host namespace with the lab's environment, as a job.
in_host() {  # CODE ARGS...
  run_job ip netns exec "$hns" env "${kenv[@]}" bash -c "$host_functions; $1" nl "${@:2}"
}
start_in_host() {
  start_job ip netns exec "$hns" env "${kenv[@]}" bash -c "$host_functions; $1" nl "${@:2}"
}

# ---------------------------------------------------------------- the lab

need_tools() {
  local t missing=()
  for t in ip nft vde_switch wirefilter setsid timeout jq; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
    "$root/scripts/install-deps.sh" --netlab >&2 || true
    missing=()
    for t in ip nft vde_switch wirefilter setsid timeout jq; do
      command -v "$t" >/dev/null || missing+=("$t")
    done
  fi
  [ ${#missing[@]} = 0 ] || { echo "missing ${missing[*]}"; return 1; }
}

# Says why this machine cannot hold the lab, or nothing.
lab_impossible() {
  [ "$(id -u)" = 0 ] || { echo "not root"; return 0; }
  need_tools || return 0
  local probe=$prefix-probe out
  if ! out=$(ip netns add "$probe" 2>&1); then
    echo "network namespaces cannot be made: $out"; return 0
  fi
  out=$({ ip -n "$probe" link add br0 type bridge && ip -n "$probe" tuntap add dev ta0 mode tap &&
          ip -n "$probe" link add v0 type veth peer name w0; } 2>&1) ||
    { ip netns del "$probe"; echo "bridges, taps or veths cannot be made: $out"; return 0; }
  ip netns del "$probe"
  return 1
}

lab_up() {  # N
  local n=$1 i ns waited
  [ -x "$build/bin/kanvel" ] && [ -x "$build/bin/kanvel-sim" ] ||
    die "no kanvel and kanvel-sim in $build/bin: build first (cmake --build $build)"
  lab=$(mktemp -d /tmp/netlab.XXXXXX)
  mkdir -p "$lab/data" "$lab/out" "$lab/locks" "$lab/vde" "$lab/run"
  namespaces=("$hns")
  for ((i = 1; i <= n; i++)); do namespaces+=("$prefix-t$i"); done
  for ns in "${namespaces[@]}"; do echo "netns add $ns"; done | ip -batch -

  {
    echo "link set lo up"
    echo "link add br0 address $host_mac type bridge"
    echo "addr add 10.77.0.1/16 dev br0"
    echo "link set br0 up"
    for ((i = 1; i <= n; i++)); do
      echo "link add v$i type veth peer name lab0 netns $prefix-t$i"
      echo "link add bd$i type bridge"
      echo "tuntap add dev ta$i mode tap"
      echo "tuntap add dev tb$i mode tap"
      echo "link set v$i master bd$i up"
      echo "link set ta$i master bd$i up"
      echo "link set tb$i master br0 up"
      echo "link set bd$i up"
      echo "neigh replace $(address "$i") lladdr $(mac "$i") dev br0 nud permanent"
    done
  } | ip -n "$hns" -batch -
  for ((i = 1; i <= n; i++)); do
    {
      echo "link set lo up"
      echo "link set lab0 address $(mac "$i")"
      echo "addr add $(address "$i")/16 dev lab0"
      echo "link set lab0 up"
      echo "neigh replace 10.77.0.1 lladdr $host_mac dev lab0 nud permanent"
    } | ip -n "$prefix-t$i" -batch -
  done

  # The simulator listens on loopback only; lab0's telnet port is forwarded there.
  cat >"$lab/run/forward.nft" <<EOF
table ip netlab {
  chain prerouting { type nat hook prerouting priority dstnat; iifname "lab0" tcp dport $port dnat to 127.0.0.1:$port; }
}
EOF
  : >"$lab/terminal.ini"
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$lab/store$i"
    printf '[simulator]\nport = %s\n[terminal T%s]\naddress = 127.0.0.1\nstore = %s\ncapacity = 9999\n' \
      "$port" "$i" "$lab/store$i" >"$lab/run/sim$i.ini"
    printf '[T%s]\r\nIP=%s\r\n' "$i" "$(address "$i")" >>"$lab/terminal.ini"
    ip netns exec "$prefix-t$i" sh -c '
      sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.lab0.route_localnet=1 &&
      nft -f "$0" && exec "$1" --config "$2" --ready-file "$3"' \
      "$lab/run/forward.nft" "$build/bin/kanvel-sim" "$lab/run/sim$i.ini" "$lab/run/sim$i.ready" \
      </dev/null 2>"$lab/run/sim$i.log" &
    sim_pid[$i]=$!
    tracked_pids+=($!)
  done

  kenv=(PATH="$build/bin:$PATH" TERMINI="$lab" DEBUG_LEVEL=0 DEBUG_FILE="$lab/kanvel.log"
        KANVEL_LOCK_DIR="$lab/locks" PORT="$port")
  [ "$(getent services telnet 2>/dev/null | awk '{ print $2 }')" = "$port/tcp" ] ||
    kenv+=(KANVEL_PORT="$port")

  in_host 'nl_switches "$@"' "$n" "$lab/vde"
  for ((i = 1; i <= n; i++)); do
    for ((waited = 0; waited < 100; waited++)); do
      [ -s "$lab/vde/sw$i.pid" ] && break
      sleep 0.05
    done
    [ -s "$lab/vde/sw$i.pid" ] || die "vde_switch $i wrote no pid: $(cat "$lab/vde/sw$i.log")"
    tracked_pids+=("$(cat "$lab/vde/sw$i.pid")")
  done
  for ((i = 1; i <= n; i++)); do
    for ((waited = 0; waited < 600; waited++)); do   # 60 s at most, for 250 starting at once
      [ -s "$lab/run/sim$i.ready" ] && break
      alive "${sim_pid[$i]}" || die "simulator $i ended: $(cat "$lab/run/sim$i.log")"
      sleep 0.1
    done
    [ -s "$lab/run/sim$i.ready" ] || die "simulator $i is not ready: $(cat "$lab/run/sim$i.log")"
  done
  say "lab of $n terminals in namespaces $prefix-*, directory $lab"
}

# Gives terminals 1..N links with DELAY ms more round trip and JITTER ms of its
# variation (half of each on either way), by starting their wirefilters anew.
set_links() {  # N DELAY JITTER
  local n=$1 i g waited spec
  spec=$(awk -v d="$2" -v j="$3" 'BEGIN { if (j > 0) printf "%g+%g", d / 2, j / 2; else printf "%g", d / 2 }')
  for ((i = 1; i <= n; i++)); do
    g=${wf_group[$i]:-}
    [ -n "$g" ] && kill -TERM -- "-$g" 2>/dev/null
  done
  for ((waited = 0; waited < 100; waited++)); do
    [ "$(ps -e -o pgid=,stat= | awk -v groups="${wf_group[*]}" '
          BEGIN { n = split(groups, b, " "); for (i = 1; i <= n; i++) G[b[i]] = 1 }
          $2 !~ /^Z/ && ($1 in G) { c++ } END { print c + 0 }')" = 0 ] && break
    sleep 0.05
  done
  for ((i = 1; i <= n; i++)); do
    g=${wf_group[$i]:-}
    [ -n "$g" ] && { kill -KILL -- "-$g" 2>/dev/null; unset "tracked_groups[$g]" "wf_group[$i]"; }
    rm -f "$lab/vde/wf$i.pid"
  done
  in_host 'nl_wirefilters "$@"' "$n" "$lab/vde" "$spec"
  for ((i = 1; i <= n; i++)); do
    for ((waited = 0; waited < 100; waited++)); do
      [ -s "$lab/vde/wf$i.pid" ] && break
      sleep 0.05
    done
    [ -s "$lab/vde/wf$i.pid" ] || die "wirefilter $i did not start: $(cat "$lab/vde/wf$i.log")"
    g=$(cat "$lab/vde/wf$i.pid")
    wf_group[$i]=$g
    tracked_groups[$g]=wirefilter
  done
  in_host 'nl_reach "$@"' "$n" "$port" || die "the lab's links do not carry"
}

# Drops PCT % of the frames each way on every terminal's link.
set_loss() {  # PCT
  local per10k
  per10k=$(awk -v p="$1" 'BEGIN { printf "%d", p * 100 + 0.5 }')
  {
    echo "add table bridge netlab_loss"
    echo "delete table bridge netlab_loss"
    [ "$per10k" -gt 0 ] &&
      printf 'table bridge netlab_loss {\n  chain lossy { type filter hook forward priority 0; numgen random mod 10000 < %s drop; }\n}\n' "$per10k"
  } >"$lab/run/loss.nft"
  ip netns exec "$hns" nft -f "$lab/run/loss.nft"
}

# Cuts terminal I's link off (on) or joins it again (off).
cut_link() {  # I on|off
  if [ "$2" = on ]; then
    ip netns exec "$hns" nft -f - <<EOF
table bridge netlab_cut$1 {
  chain cut { type filter hook forward priority -1; iifname "v$1" drop; oifname "v$1" drop; }
}
EOF
  else
    ip netns exec "$hns" nft delete table bridge netlab_cut$1
  fi
}

# Median and largest of the numbers on stdin.
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
largest() { sort -g | tail -1; }

rtt_ms() {  # I COUNT: median round trip to terminal I in ms
  in_host 'nl_rtt "$@"' "$(address "$1")" "$port" "$2" >"$lab/run/rtt"
  [ -s "$lab/run/rtt" ] || die "no round trip to T$1 could be measured"
  median <"$lab/run/rtt"
}

# One step's result from its trace: exit status, seconds, records sent, the longest
# wait between two of its events in seconds, and its message (if any).
step_result() {  # FILE
  [ -e "$1.result" ] && { cat "$1.result"; return; }
  awk 'NR == 1 { t0 = $1; prev = $1 }
       { gap = $1 - prev; if (gap > maxgap) maxgap = gap; prev = $1 }
       / send / { sends++ }
       $2 == "kanvel:" { msg = $0; sub(/^[^ ]* /, "", msg) }
       $2 == "exit" { rc = $3; t1 = $1 }
       END { if (rc == "") { rc = "none"; t1 = prev }
             printf "%s %.6f %d %.3f %s\n", rc, t1 - t0, sends, maxgap, msg }' "$1"
}

# Checks one step: a success must have moved the file byte for byte, a failure
# must have waited for nothing longer than its timeout (and a second for the
# machine). CHECK is "store I NAME SOURCE", "file PATH SOURCE" or "none".
# Prints the step's result line; fails with a message on stderr.
check_step() {  # FILE TIMEOUT CHECK...
  local file=$1 timeout=$2 result rc gap
  shift 2
  result=$(step_result "$file")
  read -r rc _ _ gap _ <<<"$result"
  echo "$result"
  if [ "$rc" = none ]; then
    say "FAIL: $file: the step gave no result: $result"
    return 1
  elif [ "$rc" = 0 ]; then
    case $1 in
      store) cmp -s "$4" "$lab/store$2/$3" ||
               { say "FAIL: $file: success, but T$2's $3 differs from $4"; return 1; } ;;
      file) cmp -s "$3" "$2" || { say "FAIL: $file: success, but $2 differs from $3"; return 1; } ;;
    esac
  elif awk -v g="$gap" -v t="$timeout" 'BEGIN { exit !(g > t + 1) }'; then
    say "FAIL: $file: failed ($result) after a wait of $gap s, longer than its timeout of $timeout s"
    return 1
  fi
  return 0
}

# A file of SIZE bytes without the end-of-data mark 0xA6, which ends an upload.
make_data() {  # PATH SIZE
  head -c "$2" /dev/urandom | tr '\246' 'x' >"$1"
}

# ---------------------------------------------------------------- the test command's stage

# Waits until FILE holds a line matching PATTERN (up to 3000 pauses of 20 ms) or the
# job ends.
wait_for_line() {  # FILE PATTERN JOB
  local k
  for ((k = 0; k < 3000; k++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    alive "$3" || return 1
    sleep 0.02
  done
  return 1
}

# A value of the file a held lab writes when it is ready.
held() { sed -n "s/^$1 //p" "$2"; }

# Checks that nothing of a lab is left: no namespace of PREFIX, none of the PIDS
# and process GROUPS running, no DIR.
check_gone() {  # PREFIX DIR "PIDS" "GROUPS"
  local left
  left=$(ip netns list | awk -v p="$1-" 'index($1, p) == 1 { printf "%s ", $1 }')
  [ -z "$left" ] || { say "FAIL: namespaces left: $left"; return 1; }
  left=$(ps -e -o pid=,pgid=,stat= | awk -v pids="$3" -v groups="$4" '
    BEGIN { n = split(pids, a, " "); for (i = 1; i <= n; i++) P[a[i]] = 1
            n = split(groups, b, " "); for (i = 1; i <= n; i++) G[b[i]] = 1 }
    $3 !~ /^Z/ && (($1 in P) || ($2 in G)) { printf "%s ", $1 }')
  [ -z "$left" ] || { say "FAIL: processes left: $left"; return 1; }
  [ ! -e "$2" ] || { say "FAIL: directory left: $2"; return 1; }
}

check_mode() {
  local why passed=0 failed=0 timeout=10 i k step rc line n_fail=0 steps=() checks=()
  if why=$(lab_impossible); then
    say "skipped: $why"
    echo "netlab: 0 passed, 0 failed, 3 skipped"
    return 0
  fi
  lab_up 4
  set_links 4 20 2
  set_loss 2
  say "4 terminals, round trip $(rtt_ms 1 10) ms at 20 ms added, 2 % loss"
  make_data "$lab/data/b1792" 1792
  make_data "$lab/data/b64k" 65536
  make_data "$lab/data/b150k" 153600
  for f in b1792 b64k b150k; do
    steps+=("$timeout download T%i $lab/data/$f ${f^^} --replace"
            "$timeout upload T%i $lab/out/{terminal}-$f ${f^^}")
    checks+=("store %i ${f^^} $lab/data/$f" "file $lab/out/T%i-$f $lab/data/$f")
  done
  mkdir "$lab/run/fleet"
  in_host 'nl_fleet "$@"' "$lab/run/fleet" 4 "${steps[@]}"
  local ok=1
  for ((i = 1; i <= 4; i++)); do
    for ((k = 1; k <= ${#steps[@]}; k++)); do
      step=${checks[$((k - 1))]//%i/$i}
      # shellcheck disable=SC2086
      line=$(check_step "$lab/run/fleet/t$i-s$k" "$timeout" $step) || ok=0
      read -r rc _ <<<"$line"
      [ "$rc" = 0 ] || n_fail=$((n_fail + 1))
    done
  done
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
    say "ok: 24 transfers on 4 terminals at once, $n_fail failed within their timeout, the others byte for byte"
  else
    failed=$((failed + 1))
  fi

  # An outage longer than the timeout fails the transfer within the timeout; once
  # the link is back, the transfer tried again succeeds.
  local trace=$lab/run/outage cut=0
  start_in_host 'nl_run "$@"' "$trace" 2 download T1 "$lab/data/b150k" CUT --replace
  local transfer=$job
  if wait_for_line "$trace" 'send .* block=10 ' "$transfer"; then
    cut_link 1 on
    cut=1
  fi
  local pause
  for ((pause = 0; pause < 30 && cut; pause++)); do sleep 0.1; done   # 3 s of outage
  [ "$cut" = 1 ] && cut_link 1 off
  wait_job "$transfer" || true
  read -r rc _ <<<"$(step_result "$trace")"
  ok=1
  [ "$cut" = 1 ] || { say "FAIL: the transfer ended before its 10th block: $(step_result "$trace")"; ok=0; }
  [ "$rc" != 0 ] || { say "FAIL: a transfer across an outage of 3 s succeeded with KANVEL_TIMEOUT=2"; ok=0; }
  check_step "$trace" 2 none >/dev/null || ok=0
  in_host 'nl_run "$@"' "$trace.again" "$timeout" download T1 "$lab/data/b150k" CUT --replace
  read -r rc _ <<<"$(step_result "$trace.again")"
  [ "$rc" = 0 ] || { say "FAIL: the transfer tried again failed: $(step_result "$trace.again")"; ok=0; }
  check_step "$trace.again" "$timeout" store 1 CUT "$lab/data/b150k" >/dev/null || ok=0
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
    say "ok: an outage of 3 s failed a transfer with KANVEL_TIMEOUT=2 ($(step_result "$trace" | cut -d' ' -f5-)), within it; tried again, it succeeded"
  else
    failed=$((failed + 1))
  fi

  # The lab comes down whole, and so does one interrupted while it holds.
  local gone_prefix=$prefix gone_lab=$lab gone_pids="${tracked_pids[*]}" gone_groups="${!tracked_groups[*]}"
  cleanup
  cleaned=0
  ok=1
  check_gone "$gone_prefix" "$gone_lab" "$gone_pids" "$gone_groups" || ok=0
  local ready child status=0
  ready=$(mktemp -u /tmp/netlab-ready.XXXXXX)
  env --default-signal=INT bash "$script" --build "$build" --hold --terminals 2 --delay 20 \
    --jitter 2 --loss 2 --ready-file "$ready" >/dev/null 2>"$ready.log" &
  child=$!
  tracked_pids+=("$child")   # interrupted itself, this run ends the held lab too
  for ((pause = 0; pause < 1200; pause++)); do   # 2 minutes at most
    [ -s "$ready" ] && break
    alive "$child" || break
    sleep 0.1
  done
  if [ -s "$ready" ]; then
    kill -INT "$child"
    for ((pause = 0; pause < 300; pause++)); do   # 30 s at most
      alive "$child" || break
      sleep 0.1
    done
    if alive "$child"; then
      say "FAIL: the interrupted lab did not end within 30 s"
      kill -KILL "$child"
      ok=0
    fi
    wait "$child" || status=$?
    [ "$status" = 130 ] || { say "FAIL: the interrupted lab ended with $status, not 130"; ok=0; }
    check_gone "$(held prefix "$ready")" "$(held lab "$ready")" "$(held pids "$ready")" \
      "$(held groups "$ready")" || ok=0
  else
    say "FAIL: the lab to interrupt did not get ready: $(cat "$ready.log")"
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
    ok=0
  fi
  tracked_pids=()
  rm -f "$ready" "$ready.log"
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
    say "ok: the lab, also when interrupted, leaves no namespace, process or file behind"
  else
    failed=$((failed + 1))
  fi
  echo "netlab: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}

# ---------------------------------------------------------------- holding a lab

hold_mode() {
  lab_up "$terminals"
  set_links "$terminals" "$delay" "$jitter"
  set_loss "$loss"
  sleep infinity &
  tracked_pids+=($!)
  local pause=$!
  cat <<EOF
$terminals terminals T1..T$terminals at 10.77.1.1..10.77.1.$terminals, round trip $(rtt_ms 1 5) ms
($delay ms added, jitter $jitter ms), $loss % loss each way. Run the command in the lab with
  ip netns exec $hns env TERMINI=$lab DEBUG_LEVEL=0 DEBUG_FILE=$lab/kanvel.log \\
    KANVEL_LOCK_DIR=$lab/locks $(printf '%s ' "${kenv[@]}" | grep -o 'KANVEL_PORT=[0-9]* ' || true)$build/bin/kanvel clock get T1
Terminal i keeps its files in $lab/storei. Stop with Ctrl-C or: kill $$
EOF
  if [ -n "$ready_file" ]; then
    cat >"$ready_file.tmp" <<EOF
prefix $prefix
lab $lab
pids ${tracked_pids[*]}
groups ${!tracked_groups[*]}
EOF
    mv "$ready_file.tmp" "$ready_file"
  fi
  wait "$pause"
}

# ---------------------------------------------------------------- the lab's tables

# "0.043" seconds as "43 ms", "12.04" as "12.0 s".
fmt_time() { awk -v t="$1" 'BEGIN { if (t == "-") print "-"; else if (t < 1) printf "%.0f ms", t * 1000; else if (t < 100) printf "%.1f s", t; else printf "%.0f s", t }'; }

# Runs STEPs on terminal 1 (or N terminals with fleet) and keeps their results:
# results[KIND] gets "seconds records rc" lines.
declare -A results=()
run_steps() {  # DIR TIMEOUT N KIND:CHECK:STEP...
  local dir=$1 timeout=$2 n=$3 i k item kind check step steps=() kinds=() chks=() line rc secs sends
  shift 3
  for item in "$@"; do
    kinds+=("${item%%:*}")
    item=${item#*:}
    chks+=("${item%%:*}")
    steps+=("$timeout ${item#*:}")
  done
  mkdir -p "$dir"
  in_host 'nl_fleet "$@"' "$dir" "$n" "${steps[@]}"
  for ((i = 1; i <= n; i++)); do
    for ((k = 1; k <= ${#steps[@]}; k++)); do
      check=${chks[$((k - 1))]//%i/$i}
      # shellcheck disable=SC2086
      line=$(check_step "$dir/t$i-s$k" "$timeout" $check) || bad=1
      read -r rc secs sends _ <<<"$line"
      results[${kinds[$((k - 1))]}]+="$secs $sends $rc"$'\n'
    done
  done
}

# Of a kind's runs: the median seconds of the successful ones, their records, how
# many failed, how many ran, the slowest success, and the codes of the failures.
summary_of() {  # KIND
  printf '%s' "${results[$1]:-}" | awk 'NF { n++; if ($3 == 0) { ok[++m] = $1; rec = $2 } else { f++; codes = codes " " $3 } }
    END { if (m == 0) { printf "- 0 %d %d - %s\n", f, n, codes; exit }
          for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (ok[j] < ok[i]) { t = ok[i]; ok[i] = ok[j]; ok[j] = t }
          med = (m % 2) ? ok[(m + 1) / 2] : (ok[m / 2] + ok[m / 2 + 1]) / 2
          printf "%s %d %d %d %s%s\n", med, rec, f, n, ok[m], codes }'
}

table_mode() {
  local why most=1 size profile d l j rtt cell k row w one i kind
  if why=$(lab_impossible); then die "cannot build the lab: $why"; fi
  for size in $fleet_sizes; do [ "$size" -gt "$most" ] && most=$size; done
  [ "$most" -le $max_terminals ] || die "--fleet takes at most $max_terminals terminals"
  bad=0
  lab_up "$most"
  make_data "$lab/data/f64k" 65536
  make_data "$lab/data/f1m" 1048576
  local timeout=25 n_profile=0
  local single=() fleet=() outage=()

  for profile in $profiles; do
    d=${profile%/*} l=${profile#*/}
    j=$(awk -v d="$d" 'BEGIN { printf "%g", d / 10 }')
    n_profile=$((n_profile + 1))
    say "profile $profile: $d ms added (jitter $j ms), $l % loss"
    set_links 1 "$d" "$j"
    set_loss "$l"
    rtt=$(rtt_ms 1 21)
    results=()
    local steps=()
    for ((k = 0; k < reps_small; k++)); do
      steps+=("clock:none:clock get T%i" "dir:none:dir T%i")
    done
    for ((k = 0; k < reps; k++)); do
      steps+=("dl64:store %i F64K $lab/data/f64k:download T%i $lab/data/f64k F64K --replace"
              "ul64:file $lab/out/T%i-f64k $lab/data/f64k:upload T%i $lab/out/{terminal}-f64k F64K")
    done
    for ((k = 0; k < reps_large; k++)); do
      steps+=("dl1m:store %i F1M $lab/data/f1m:download T%i $lab/data/f1m F1M --replace"
              "ul1m:file $lab/out/T%i-f1m $lab/data/f1m:upload T%i $lab/out/{terminal}-f1m F1M")
    done
    run_steps "$lab/run/p$n_profile" "$timeout" 1 "${steps[@]}"
    row="| $d ms | $l % | $(awk -v r="$rtt" 'BEGIN { printf "%.1f ms", r }')"
    local per_record=-
    read -r secs records _ <<<"$(summary_of dl1m)"
    [ "$secs" != - ] && per_record=$(awk -v s="$secs" -v r="$records" 'BEGIN { printf "%.1f ms", s / r * 1000 }')
    row+=" | $per_record"
    for kind in clock dir dl64 ul64 dl1m ul1m; do
      read -r secs records nfail nruns slowest codes <<<"$(summary_of "$kind")"
      if [ "$secs" = - ]; then
        cell="failed$codes"
      else
        cell="$(fmt_time "$secs") (×$(awk -v s="$secs" -v r="$records" -v t="$rtt" 'BEGIN { printf "%.2f", s / ((r + 1) * t / 1000) }'))"
        case $kind in clock|dir) cell+=", slowest $(fmt_time "$slowest")" ;; esac
        [ "$nfail" -gt 0 ] && cell+=", $nfail of $nruns failed:$codes"
      fi
      row+=" | $cell"
    done
    single+=("$row |")
    say "  $row |"
  done

  # Outages on terminal 1 at 20 ms without loss.
  say "outages at 20 ms"
  set_links 1 20 2
  set_loss 0
  local t trace rc secs msg
  for t in 5 10; do
    trace=$lab/run/outage$t
    start_in_host 'nl_run "$@"' "$trace" "$t" download T1 "$lab/data/f1m" OUT --replace
    local transfer=$job
    wait_for_line "$trace" 'send .* block=100 ' "$transfer" && {
      cut_link 1 on
      for ((k = 0; k < 40; k++)); do sleep 0.1; done   # 4 s of outage
      cut_link 1 off
    }
    wait_job "$transfer" || true
    check_step "$trace" "$t" store 1 OUT "$lab/data/f1m" >/dev/null || bad=1
    read -r rc secs _ _ msg <<<"$(step_result "$trace")"
    outage+=("| 1 MiB download, link cut for 4 s after block 100 | $t | $([ "$rc" = 0 ] && echo "done" || echo "$msg") | $(fmt_time "$secs") |")
  done
  for t in 6 10; do
    trace=$lab/run/syn$t
    cut_link 1 on
    start_in_host 'nl_run "$@"' "$trace" "$t" clock get T1
    local transfer=$job
    for ((k = 0; k < 55; k++)); do sleep 0.1; done   # 5.5 s of outage from the start
    cut_link 1 off
    wait_job "$transfer" || true
    check_step "$trace" "$t" none >/dev/null || bad=1
    read -r rc secs _ _ msg <<<"$(step_result "$trace")"
    outage+=("| clock read, link cut for its first 5.5 s | $t | $([ "$rc" = 0 ] && echo "done" || echo "$msg") | $(fmt_time "$secs") |")
  done

  # Fleets: the terminals at once, against one terminal through the same driver.
  for profile in $fleet_profiles; do
    d=${profile%/*} l=${profile#*/}
    j=$(awk -v d="$d" 'BEGIN { printf "%g", d / 10 }')
    say "fleet at $profile"
    set_links "$most" "$d" "$j"
    set_loss "$l"
    local one_clock='' one_log='' one_dl='' one_ul=''
    for size in 1 $fleet_sizes; do
      local base=$lab/run/fleet-$d-$l-$size walls=() kind
      for kind in clock clock_log dl64 ul64; do
        results=()
        case $kind in
          clock) run_steps "$base-$kind" "$timeout" "$size" "clock:none:clock get T%i" ;;
          clock_log) run_steps "$base-$kind" "$timeout" "$size" \
                       "clock_log:none:DEBUG_FILE=$lab/run/log%i clock get T%i" ;;
          dl64) kenv+=(PROBE="$(address 1)")
                run_steps "$base-$kind" "$timeout" "$size" \
                  "dl64:store %i F64K $lab/data/f64k:download T%i $lab/data/f64k F64K --replace"
                unset 'kenv[-1]' ;;
          ul64) run_steps "$base-$kind" "$timeout" "$size" \
                  "ul64:file $lab/out/T%i-f64k $lab/data/f64k:upload T%i $lab/out/{terminal}-f64k F64K" ;;
        esac
        local wall fails
        wall=$(awk 'NR == FNR { b = $1; next } { printf "%.6f", $1 - b }' "$base-$kind/begin" "$base-$kind/end")
        fails=$(printf '%s' "${results[$kind]}" | awk 'NF && $3 != 0 { f++; c = c " " $3 } END { if (f) printf ", %d failed:%s", f, c }')
        [ "$size" = 1 ] || fails="; each $(fmt_time "$(printf '%s' "${results[$kind]}" | awk 'NF { print $1 }' | median)")$fails"
        walls+=("$wall|$fails")
      done
      local rtt_load
      rtt_load=$(median <"$base-dl64/rtt" 2>/dev/null || echo -)
      if [ "$size" = 1 ]; then
        one_clock=${walls[0]%%|*} one_log=${walls[1]%%|*} one_dl=${walls[2]%%|*} one_ul=${walls[3]%%|*}
      fi
      row="| $d ms | $l % | $size | $(awk -v r="$rtt_load" 'BEGIN { if (r == "-") print "-"; else printf "%.1f ms", r }')"
      i=0
      for w in "${walls[@]}"; do
        case $i in 0) one=$one_clock ;; 1) one=$one_log ;; 2) one=$one_dl ;; 3) one=$one_ul ;; esac
        cell="$(fmt_time "${w%%|*}") (×$(awk -v a="${w%%|*}" -v b="$one" 'BEGIN { printf "%.2f", a / b }')${w#*|})"
        row+=" | $cell"
        i=$((i + 1))
      done
      fleet+=("$row |")
      say "  $row |"
    done
  done

  echo "Measured $(date -u '+%Y-%m-%d') on $(nproc) cores of $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)," \
    "Linux $(uname -r), tree $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)."
  echo
  cat <<EOF
One terminal: median time of $reps runs ($reps_small clock reads and directories,
$reps_large of 1 MiB each way), and in brackets that time against (records + 1)
round trips, the round trip measured before the runs.

| added round trip | loss each way | round trip | per record (1 MiB) | clock read | directory | 64 KiB down | 64 KiB up | 1 MiB down | 1 MiB up |
|---|---|---|---|---|---|---|---|---|---|
EOF
  printf '%s\n' "${single[@]}"
  cat <<EOF

Outages at 20 ms, no loss:

| what | KANVEL_TIMEOUT | result | time |
|---|---|---|---|
EOF
  printf '%s\n' "${outage[@]}"
  cat <<EOF

Terminals at once, one "kanvel --parallel N --json" over the list of them (one
terminal: a kanvel process of its own): time from its start to its end, and in
brackets against one terminal alone and the median of each terminal's own seconds;
the round trip measured during the downloads.

| added round trip | loss each way | terminals | round trip under load | clock read | clock read, a log of its own | 64 KiB down | 64 KiB up |
|---|---|---|---|---|---|---|---|
EOF
  printf '%s\n' "${fleet[@]}"
  [ "$bad" = 0 ] || die "some transfers were not byte for byte or waited past their timeout (above)"
}

case $mode in
  check) check_mode ;;
  hold) hold_mode ;;
  table) table_mode ;;
esac

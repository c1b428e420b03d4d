#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them with DEBUG_LEVEL unset and with
# DEBUG_LEVEL 0, and prints the library / plain ratios (medians of the repetitions)
# and the figures beside their goals, and beside them the library / floor ratios:
# the floor client is the plain client plus exactly the system calls the calls must
# make (locks, discard of waiting input, terminal.ini, call records). Then it traces
# the system calls of one APSTR00B and of one connect and disconnect, library, floor
# and plain client (strace), and counts their instructions (valgrind's callgrind),
# where those tools are installed.
#
#   scripts/bench.sh [--quick]
#
# --quick: one repetition and short scale runs, to see that everything works.
# Environment: KANVEL_BENCH_BUILD (build directory, default build/bench),
# KANVEL_BENCH_REPS (repetitions, default 5), KANVEL_BENCH_SECONDS (time of each scale
# run, default 2), KANVEL_BENCH_JOBS (build jobs, default 6), KANVEL_BENCH_DIR (where
# the benchmarks keep terminal.ini, the log and the locks, default /tmp).
# Results stay in <build>/results: the benchmarks' JSON and text, traces, summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KANVEL_BENCH_BUILD:-build/bench}
reps=${KANVEL_BENCH_REPS:-5}
jobs=${KANVEL_BENCH_JOBS:-6}
if [ "${1:-}" = "--quick" ]; then
  reps=1
  export KANVEL_BENCH_SECONDS=${KANVEL_BENCH_SECONDS:-0.5}
fi
out=$build/results
benches="bench_exchange bench_connect bench_transfer bench_scale bench_memory bench_syscalls"

echo "== build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKANVEL_TESTS=OFF -DKANVEL_BENCH=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $benches bench_trace kanvel-sim >/dev/null
rm -rf "$out"
mkdir -p "$out"

# run NAME LEVEL [ARGS...]: one benchmark program under one log setting.
run() {
  local name=$1 level=$2
  shift 2
  echo "== $name (DEBUG_LEVEL=$level)"
  local -a envs=(env -u DEBUG_LEVEL)
  [ "$level" != unset ] && envs=(env "DEBUG_LEVEL=$level")
  "${envs[@]}" "$build/$name" --benchmark_repetitions="${run_reps:-$reps}" \
    --benchmark_out="$out/$name-$level.json" --benchmark_out_format=json "$@" \
    >"$out/$name-$level.txt" 2>&1 || { tail -20 "$out/$name-$level.txt"; echo "$name failed"; exit 1; }
}

for level in unset 0; do
  run bench_exchange "$level"
  run bench_connect "$level"
  run bench_transfer "$level"
done
# The runs of several processes take long: at most three repetitions.
run_reps=$((reps < 3 ? reps : 3))
run bench_scale unset
run bench_memory unset
unset run_reps
run bench_syscalls unset

# ---- Where the time goes: system calls and instructions ---------------------------
trace_dir=$(mktemp -d /tmp/kanvel-trace-XXXXXX)
"$build/bin/kanvel-sim" --write-ini "$trace_dir/terminal.ini" --ready-file "$trace_dir/ready" \
  2>/dev/null &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$trace_dir"' EXIT
for _ in $(seq 100); do [ -s "$trace_dir/ready" ] && break; sleep 0.1; done
[ -s "$trace_dir/ready" ] || { echo "the simulator did not start"; exit 1; }
export KANVEL_PORT TERMINI KANVEL_LOCK_DIR DEBUG_FILE
KANVEL_PORT=$(cat "$trace_dir/ready")
TERMINI=$trace_dir KANVEL_LOCK_DIR=$trace_dir DEBUG_FILE=$trace_dir/kanvel.log

traces="exchange connect floor-exchange floor-connect plain-exchange plain-connect"
if command -v strace >/dev/null; then
  echo "== strace"
  for mode in $traces; do
    for level in unset 0; do
      case $mode in plain-*) [ "$level" = 0 ] && continue ;; esac
      envs=(env -u DEBUG_LEVEL)
      [ "$level" != unset ] && envs=(env "DEBUG_LEVEL=$level")
      # One call, cut between the marks; and the totals of 1000 calls.
      "${envs[@]}" strace -f -o "$out/trace-$mode-$level.txt" "$build/bench_trace" "$mode" 1
      awk '/kanvel-trace begin/ { on = 1; next } /kanvel-trace end/ { on = 0 } on' \
        "$out/trace-$mode-$level.txt" >"$out/calls-$mode-$level.txt"
      "${envs[@]}" strace -c -f -o "$out/strace-c-$mode-$level.txt" "$build/bench_trace" "$mode" 1000
    done
  done
else
  echo "== strace not installed (apt-get install strace): no system call traces"
fi
if command -v valgrind >/dev/null && [ "${1:-}" != "--quick" ]; then
  echo "== callgrind"
  for mode in $traces; do
    for count in 0 1000; do
      env -u DEBUG_LEVEL valgrind --tool=callgrind --callgrind-out-file="$out/callgrind-$mode-$count.out" \
        "$build/bench_trace" "$mode" "$count" 2>"$out/callgrind-$mode-$count.log" >/dev/null
    done
  done
  command -v callgrind_annotate >/dev/null &&
    callgrind_annotate "$out/callgrind-exchange-1000.out" 2>/dev/null | head -40 >"$out/callgrind-exchange-top.txt" || true
fi

# ---- Summary ------------------------------------------------------------------------
{
  echo "Machine: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores," \
    "$(free -g | awk '/^Mem:/ { print $2 }') GiB, Linux $(uname -r); $(date -u +%Y-%m-%d);" \
    "tree $(git describe --always --dirty 2>/dev/null || cat .bench-tree 2>/dev/null || echo unknown)"
  python3 - "$out" "$reps" <<'EOF'
import glob, json, os, re, statistics, sys

out, reps = sys.argv[1], sys.argv[2]

def load(name, level):
    path = os.path.join(out, f"{name}-{level}.json")
    if not os.path.exists(path):
        return {}
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    # The median of every counter over the repetitions.
    med = {}
    for name, items in runs.items():
        keys = [k for k, v in items[0].items() if isinstance(v, (int, float))]
        med[name] = {k: statistics.median(i[k] for i in items if k in i) for k in keys}
        med[name]["n"] = len(items)
    return med

def get(table, prefix, key):
    for name, row in table.items():
        if name.startswith(prefix) and key in row:
            return row[key]
    return None

def fmt(v, spec):
    if v is not None:
        return format(v, spec)
    width = re.match(r"\d*", spec).group()
    return "-".rjust(int(width) if width else 1)

def cell(v, unit):
    return f"{fmt(v, '7.1f')} {unit if v is not None else '':4}"

def verdict(v, goal, higher):
    if v is None:
        return "-"
    return "met" if (v >= goal if higher else v <= goal) else "NOT met"

print(f"Medians of {reps} repetition(s); ratios are library / plain and library / floor (time,")
print("or throughput); the goals are for library / plain. The floor client is the plain client")
print("plus exactly the system calls the behaviour requires: the locks, the discard of waiting")
print("input, terminal.ini at every connect and, with DEBUG_LEVEL 0, the call records.")
print()
print(f"{'measure':44} {'log':6} {'/plain':>7} {'/floor':>7} {'library':>12} {'plain':>12} "
      f"{'floor':>12}  goal")
rows = [
    ("APSTR00B, one command exchange", "bench_exchange", "BM_Apstr00bOverPlain", "time_ratio",
     "floor_time_ratio", "library_us", "plain_us", "floor_us", "us",
     {"unset": 1.05, "0": 1.25}, False),
    ("  (the exchange without the call frame)", "bench_exchange", "BM_InternalExchangeOverPlain",
     "time_ratio", None, "library_us", "plain_us", None, "us", None, False),
    ("APALC00B + APDLC00B against connect + close", "bench_connect", "BM_ConnectOverPlain",
     "time_ratio", "floor_time_ratio", "library_us", "plain_us", "floor_us", "us",
     {"unset": 1.3, "0": 1.3}, False),
    ("APDNLOAD 2 MiB, throughput", "bench_transfer", "BM_Download2MiB", "throughput_ratio",
     "floor_throughput_ratio", "library_MBps", "plain_MBps", "floor_MBps", "MB/s",
     {"unset": 0.97, "0": 0.97}, True),
    ("APUPLOAD 2 MiB, Delete '1', throughput", "bench_transfer", "BM_Upload2MiBDelete",
     "throughput_ratio", "floor_throughput_ratio", "library_MBps", "plain_MBps", "floor_MBps",
     "MB/s", {"unset": 0.97, "0": 0.97}, True),
]
for label, prog, bench, ratio, floor_ratio, lib, plain, floor, unit, goals, higher in rows:
    for level in ("unset", "0"):
        t = load(prog, level)
        r = get(t, bench, ratio)
        fr = get(t, bench, floor_ratio) if floor_ratio else None
        fv = get(t, bench, floor) if floor else None
        g = "" if goals is None else f"{'>=' if higher else '<='} {goals[level]}: {verdict(r, goals[level], higher)}"
        print(f"{label if level == 'unset' else '':44} {level:6} {fmt(r, '7.3f')} {fmt(fr, '7.3f')} "
              f"{cell(get(t, bench, lib), unit)} {cell(get(t, bench, plain), unit)} "
              f"{cell(fv, unit)} {g}")
for level in ("unset", "0"):
    t = load("bench_connect", level)
    ms = get(t, "BM_ConnectLargeIni", "connect_ms")
    print(f"{'connect + disconnect, terminal.ini of 3 MB' if level == 'unset' else '':44} {level:6} "
          f"{'':15} {fmt(ms, '7.1f')} ms {'':28} < 50 ms: {verdict(ms, 50, False)}")
t = load("bench_connect", "unset")
look = get(t, "BM_ServiceLookup", "real_time")
print(f"{'lookup of the telnet port (services database)':44} {'':6} {'':15} {fmt(look and look / 1000, '7.1f')} us")

print()
print("Scale: exchanges per second (APSTR00B, 32 terminals and threads per process)")
t = load("bench_scale", "unset")
for own in (0, 1):
    print("  one simulator per process" if own else "  one simulator for all processes")
    print(f"  {'processes':>10} {'plain':>10} {'records off':>12} {'records on':>11}")
    for p in (1, 2, 4, 8):
        vals = [get(t, f"BM_Scale/own_simulators:{own}/processes:{p}/mode:{m}/", "exchanges_per_s")
                for m in (0, 1, 2)]
        print(f"  {p:>10} " + " ".join(fmt(v, f"{w}.0f") for v, w in zip(vals, (10, 12, 11))))

print()
t = load("bench_memory", "unset")
for arg, what in ((0, "download"), (1, "upload, Delete '1'")):
    row = f"BM_PeakRss/upload:{arg}/"
    ex = get(t, row, "excess_kb")
    print(f"Peak RSS during a 2 MiB {what}: library {fmt(get(t, row, 'library_peak_kb'), '.0f')} kB, "
          f"plain {fmt(get(t, row, 'plain_peak_kb'), '.0f')} kB, excess {fmt(ex, '.0f')} kB "
          f"(<= 1024 kB: {verdict(ex, 1024, False)})")
for arg, what in ((0, "unset"), (1, "0")):
    row = f"BM_Growth/records:{arg}/"
    g = get(t, row, "rss_growth_last_9000_kb")
    print(f"Growth over 10,000 calls, DEBUG_LEVEL {what}: RSS {fmt(get(t, row, 'rss_growth_kb'), '.0f')} kB "
          f"(last 9,000 calls: {fmt(g, '.0f')} kB), heap {fmt(get(t, row, 'heap_growth_bytes'), '.0f')} bytes "
          f"(no growth: {verdict(g, 0, False)})")

print()
print("Cost of single steps on the plain exchange (us per exchange)")
t = load("bench_syscalls", "unset")
for name, row in sorted(t.items(), key=lambda kv: -kv[1].get("extra_us", 0)):
    print(f"  {name.split('/')[1]:24} +{row['extra_us']:6.2f} us  (x{row['time_ratio']:.3f})")

def syscalls(path):
    names = {}
    for line in open(path):
        m = re.match(r"^\d+\s+([a-z_0-9]+)\(", line)
        if m:
            names[m.group(1)] = names.get(m.group(1), 0) + 1
    return names

traces = sorted(glob.glob(os.path.join(out, "calls-*.txt")))
if traces:
    calls = {os.path.basename(p)[len("calls-"):-len(".txt")]: syscalls(p) for p in traces}
    def total(mode, level):
        c = calls.get(f"{mode}-{level}")
        return None if c is None else sum(c.values())
    print()
    print("System calls of one call (strace, between the marks): library, floor, plain client")
    print(f"  {'call':28} {'log':6} {'library':>8} {'floor':>8} {'plain':>8}")
    for what, mode in (("APSTR00B", "exchange"), ("APALC00B + APDLC00B", "connect")):
        for level in ("unset", "0"):
            # The plain client writes no records: one trace serves both settings.
            print(f"  {what if level == 'unset' else '':28} {level:6} "
                  f"{fmt(total(mode, level), '8d')} {fmt(total('floor-' + mode, level), '8d')} "
                  f"{fmt(total('plain-' + mode, 'unset'), '8d')}")
    print()
    for what, names in calls.items():
        detail = ", ".join(f"{k} {v}" for k, v in sorted(names.items(), key=lambda kv: -kv[1]))
        print(f"  {what:24} {sum(names.values()):3}: {detail}")

counts = {}
for path in glob.glob(os.path.join(out, "callgrind-*.log")):
    m = re.search(r"callgrind-(.+)-(\d+)\.log$", path)
    c = re.search(r"Collected : (\d+)", open(path).read())
    if m and c:
        counts.setdefault(m.group(1), {})[int(m.group(2))] = int(c.group(1))
if counts:
    print()
    print("Instructions per call (callgrind, 1000 calls less none)")
    for mode in sorted(counts):
        c = counts[mode]
        if 0 in c and 1000 in c:
            print(f"  {mode:24} {(c[1000] - c[0]) / 1000:10.0f}")
EOF
} | tee "$out/summary.txt"

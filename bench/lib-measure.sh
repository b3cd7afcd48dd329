# shellcheck shell=bash
# Shared pieces of the live measurements (bench/measure-*.sh): a throwaway MariaDB on 127.0.0.1, the agent
# capturing on the loopback device and sending its metrics to a UDP listener on 127.0.0.1, and readings of
# a process's CPU time, memory and threads from /proc. Source it, then call qm_measure_setup first.
#   QM_BUILD      the build folder (default build/ beside bench/)
# Every helper prints progress on stderr; result rows (figure, value, goal, met) go to stdout via qm_row.

qm_bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QM_BUILD=${QM_BUILD:-$qm_bench_root/build}
qm_agent_bin=$QM_BUILD/src/qm-mysql-query
qm_listener=$qm_bench_root/tools/udp-listener/udp_listener.py
# shellcheck source=../tools/lib/mariadb.sh
. "$qm_bench_root/tools/lib/mariadb.sh"

qm_note() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# One result row: figure, value, goal, met (yes/no).
qm_row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4"; }

# Needs root (capture on lo) and the programs; exits 77 (skipped) otherwise.
qm_measure_setup() {
  if [ "$(id -u)" != 0 ]; then
    qm_note "needs root to capture on the loopback device; skipped"
    exit 77
  fi
  local p
  for p in mariadbd mariadb-install-db python3 "$@"; do
    if ! command -v "$p" >/dev/null; then
      qm_note "needs $p; skipped"
      exit 77
    fi
  done
  if [ ! -x "$qm_agent_bin" ]; then
    qm_note "no agent at $qm_agent_bin (build it: ninja -C $QM_BUILD qm-mysql-query)"
    exit 2
  fi
  qm_work=$(mktemp -d)
  qm_agent_pid=
  qm_listener_pid=
  trap qm_measure_cleanup EXIT
}

# Runs as the EXIT trap, under errexit: every step tolerates failure (an agent that ended with an error
# status must not keep the server from being stopped).
qm_measure_cleanup() {
  [ -n "${qm_agent_pid:-}" ] && kill -INT "$qm_agent_pid" 2>/dev/null && { wait "$qm_agent_pid" 2>/dev/null || true; }
  [ -n "${qm_listener_pid:-}" ] && kill "$qm_listener_pid" 2>/dev/null && { wait "$qm_listener_pid" 2>/dev/null || true; }
  [ -n "${tcpdump_pid:-}" ] && kill "$tcpdump_pid" 2>/dev/null && { wait "$tcpdump_pid" 2>/dev/null || true; }
  qm_mariadb_stop || true
  if [ -n "${QM_KEEP_WORK:-}" ]; then qm_note "work folder kept: $qm_work"; else rm -rf "$qm_work"; fi
}

# The UDP listener standing in for the aggregator; sets qm_aggr_port. It stops by itself after
# MAX_SECONDS (and the agent's end, when it stays idle for 5 s).
qm_start_listener() {
  local max_seconds=$1
  python3 "$qm_listener" --port-file "$qm_work/udp.port" --out-dir "$qm_work/udp" --idle 5 \
    --max-seconds "$max_seconds" --max-datagrams 5000000 >/dev/null &
  qm_listener_pid=$!
  for _ in $(seq 1 200); do [ -s "$qm_work/udp.port" ] && break; sleep 0.05; done
  qm_aggr_port=$(cat "$qm_work/udp.port")
}

# The agent capturing live on lo for the throwaway server; extra agent options follow. Waits until the
# capture runs. Sets qm_agent_pid; the agent's log is $qm_work/agent.log.
qm_start_agent() {
  local closed
  closed=$(qm_free_port)
  "$qm_agent_bin" -api-token=bench-token -host-id=7 "-binding=127.0.0.1:$QM_DB_PORT" -log-type=stderr \
    "-lock-dir=$qm_work/lock" "-run-dir=$qm_work/run" "-api-uri=https://127.0.0.1:$closed/api" \
    -capture-device=lo "-aggr-uri=127.0.0.1:$qm_aggr_port" "$@" 2>"$qm_work/agent.log" &
  qm_agent_pid=$!
  for _ in $(seq 1 300); do
    grep -q "Applying filter" "$qm_work/agent.log" && break
    if ! kill -0 "$qm_agent_pid" 2>/dev/null; then
      qm_note "the agent ended early:"; tail -20 "$qm_work/agent.log" >&2; exit 1
    fi
    sleep 0.1
  done
  sleep 1  # the capture loop starts right after the filter is installed
  qm_note "agent $qm_agent_pid capturing on lo for port $QM_DB_PORT ($*)"
}

# Stops the agent with SIGINT (ordered shutdown: the last second's metrics are sent) and the listener.
qm_stop_agent() {
  kill -INT "$qm_agent_pid" 2>/dev/null
  wait "$qm_agent_pid" 2>/dev/null || true
  qm_agent_pid=
  sleep 1
  kill "$qm_listener_pid" 2>/dev/null
  wait "$qm_listener_pid" 2>/dev/null || true
  qm_listener_pid=
}

# User plus system CPU time of a process in clock ticks.
qm_cpu_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
qm_clock_tick() { getconf CLK_TCK; }
# How often the process's threads went to sleep and were woken again (voluntary context switches, all threads).
qm_wakeups() { cat /proc/"$1"/task/*/status | awk '$1 == "voluntary_ctxt_switches:" {n += $2} END {print n + 0}'; }
# A field of /proc/PID/status in kB (VmRSS, VmHWM) or as a count (Threads).
qm_status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# The server's Com_* counters (over the unix socket: not captured): "name value" lines.
qm_com_counters() { qm_mariadb_root -N -B -e "SHOW GLOBAL STATUS LIKE 'Com\\_%'" | awk '{print $1, $2}'; }

# From the listener's datagrams: the sum of every host.verbs.<verb>.tput (the agent's events per verb),
# and the last value of each libpcap.lo.* running total. Prints "name value" lines:
#   events.<verb> N, libpcap.received N, libpcap.dropped N, libpcap.ifdropped N
qm_agent_figures() {
  python3 - "$qm_work/udp" <<'PY'
import collections, glob, os, sys
sums, last = collections.Counter(), {}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.bin"))):
    for line in open(path, "rb").read().decode(errors="replace").split("\n"):
        f = line.split(" ")
        if len(f) != 4:
            continue
        name, value = f[1], float(f[2])
        parts = name.split(".")
        if len(parts) == 4 and parts[0] == "host" and parts[1] == "verbs" and parts[3] == "tput":
            sums[parts[2]] += value
        elif name.startswith("libpcap.lo.packets_"):
            last[name[len("libpcap.lo.packets_"):-len(".tput")]] = value
for verb, n in sorted(sums.items()):
    print(f"events.{verb} {int(n)}")
for k in ("received", "dropped", "ifdropped"):
    print(f"libpcap.{k} {int(last.get(k, -1))}")
PY
}

# Compares the agent's events per verb with the server's Com_* deltas for the given verbs. Reads the
# counter files BEFORE and AFTER and the figures file. Prints one "verb events com" line per verb and
# returns non-zero when any differs.
qm_compare_counts() {
  local before=$1 after=$2 figures=$3; shift 3
  python3 - "$before" "$after" "$figures" "$@" <<'PY'
import sys
def load(p):
    return {k: int(float(v)) for k, v in (l.split() for l in open(p) if l.strip())}
before, after, fig = load(sys.argv[1]), load(sys.argv[2]), load(sys.argv[3])
ok = True
for verb in sys.argv[4:]:
    com = after.get("Com_" + verb, 0) - before.get("Com_" + verb, 0)
    ev = fig.get("events." + verb, 0)
    print(verb, ev, com)
    ok &= ev == com
sys.exit(0 if ok else 1)
PY
}

# "yes" when the argument is 1, otherwise "no".
qm_met() { if [ "${1:-0}" = 1 ]; then echo yes; else echo no; fi; }

#!/usr/bin/env bash
# The capture-file pipeline beside the physical floor. A sysbench run (text protocol, 8 threads) against a
# throwaway MariaDB on 127.0.0.1 is recorded with tcpdump until the capture reaches SIZE megabytes (kept in a
# cache folder and reused). Then, in rounds of back-to-back runs in rotating order, the script times
#   - the bare read: bench/pcap_read, libpcap's loop with an empty callback over the file, and
#   - the pipeline: `qm-decode metrics` in sync mode (capture, connection tracking, MySQL decoder, digest,
#     query events, fan-out, per-second family metrics, the aggregator sender to a UDP socket on 127.0.0.1
#     that nobody reads),
# and prints result rows (figure, value, ratio, goal, met) as tab-separated lines on stdout: the median of
# the per-round ratios of wall time (goal: at most 1.6), the same against a bare read through a 1 MiB
# buffer (the stricter floor; the agent maps capture files, and reads FIFOs through such a buffer), the
# pipeline's events per second, the ratio of CPU time (user + system of every thread), and that ratio over
# the machine's cores: the lowest wall-time ratio the pipeline could reach on them. Progress goes to stderr.
#   bench/measure-pipeline.sh [SIZE_MB (default 100)] [ROUNDS (default 5)]
# QM_BUILD names the build folder (default build/ beside bench/); QM_BENCH_CACHE the folder of recordings
# (default ~/.cache/qm-bench); QM_BENCH_RT=1 runs the timed programs at real-time priority (root), so that
# other work on the machine does not enter the wall times. Recording needs root (tcpdump), mariadbd and sysbench; without them and
# without a cached recording the script exits with status 77.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
size_mb=${1:-100}
pairs=${2:-5}
build=${QM_BUILD:-$here/../build}
cache=${QM_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qm-bench}
decoder=$build/tools/qm-decode
reader=$build/bench/pcap_read
note() { echo "[$(date +%H:%M:%S)] $*" >&2; }

for b in "$decoder" "$reader"; do
  if [ ! -x "$b" ]; then
    note "missing $b (build it: ninja -C $build qm-decode pcap_read)"
    exit 2
  fi
done

capture=$cache/sysbench-${size_mb}MB.pcap
if [ ! -s "$capture" ] || [ ! -s "$capture.port" ]; then
  for p in mariadbd mariadb-install-db sysbench tcpdump; do
    command -v "$p" >/dev/null || { note "needs $p to record; skipped"; exit 77; }
  done
  [ "$(id -u)" = 0 ] || { note "needs root to record with tcpdump; skipped"; exit 77; }
  mkdir -p "$cache"
  . "$here/../tools/lib/mariadb.sh"
  work=$(mktemp -d)
  sbpid=
  tpid=
  cleanup() {
    [ -n "$sbpid" ] && kill "$sbpid" 2>/dev/null && wait "$sbpid" 2>/dev/null
    [ -n "$tpid" ] && kill -INT "$tpid" 2>/dev/null && wait "$tpid" 2>/dev/null
    qm_mariadb_stop
    rm -rf "$work"
  }
  trap cleanup EXIT
  note "recording about $size_mb MB of sysbench traffic into $capture"
  qm_mariadb_start "$work/db"
  qm_mariadb_root -e "CREATE DATABASE sbtest"
  sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=4 --table-size=10000)
  "${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null
  tcpdump -i lo -s 0 -B 131072 -U -w "$work/run.pcap" "tcp port $QM_DB_PORT" >"$work/tcpdump.log" 2>&1 &
  tpid=$!
  for _ in $(seq 1 100); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.05; done
  "${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
    --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode=disable --threads=8 --events=0 \
    --time=900 run >/dev/null 2>&1 &
  sbpid=$!
  limit=$((size_mb * 1000000))
  while kill -0 "$sbpid" 2>/dev/null; do
    [ "$(stat -c %s "$work/run.pcap" 2>/dev/null || echo 0)" -ge "$limit" ] && break
    sleep 0.2
  done
  kill "$sbpid" 2>/dev/null || true
  wait "$sbpid" 2>/dev/null || true
  sbpid=
  sleep 0.3
  kill -INT "$tpid"
  wait "$tpid" 2>/dev/null || true
  tpid=
  grep -E "captured|dropped" "$work/tcpdump.log" >&2 || true
  mv "$work/run.pcap" "$capture"
  echo "$QM_DB_PORT" >"$capture.port"
  cleanup
  trap - EXIT
fi
port=$(cat "$capture.port")
# QM_RECORD_ONLY=1: only make sure the recording exists (bench/measure-profile.sh uses the same one).
if [ "${QM_RECORD_ONLY:-}" = 1 ]; then exit 0; fi
note "capture $capture ($(stat -c %s "$capture") bytes), server port $port, $pairs rounds"

python3 - "$reader" "$decoder" "$capture" "127.0.0.1:$port" "$pairs" <<'PY'
import os, resource, socket, statistics, subprocess, sys, time

reader, decoder, capture, binding, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
GOAL = 1.6
BUFFER = 1 << 20  # the agent's read buffer for capture files

# The aggregator's address: a UDP socket on 127.0.0.1 that is never read (the kernel drops what overflows).
aggr = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
aggr.bind(("127.0.0.1", 0))
aggr_uri = "127.0.0.1:%d" % aggr.getsockname()[1]

cmds = {
    "bare": [reader, capture],
    "bare1M": [reader, "--buffer", str(BUFFER), capture],
    "pipeline": [decoder, "metrics", capture, "--binding", binding, "--capture-mode", "sync", "--aggr-uri", aggr_uri],
}
if os.environ.get("QM_BENCH_RT") == "1":
    # On a machine busy with other work, wall times measure the scheduler: real-time priority (for runs of
    # well under a second each) gives every measured program the cores it asks for.
    cmds = {k: ["chrt", "-f", "10"] + v for k, v in cmds.items()}


def timed(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out


timed(cmds["bare"])  # the file into the page cache
events = int(timed(cmds["pipeline"])[2].split()[1])
ratios = {"bare": [], "bare1M": [], "cpu": []}
walls = []
names = list(cmds)
for i in range(rounds):
    # Each round runs the three back to back, in a rotating order, and is compared within itself.
    order = names[i % 3:] + names[:i % 3]
    res = {name: timed(cmds[name]) for name in order}
    pw, pc, out = res["pipeline"]
    if int(out.split()[1]) != events:
        sys.exit("the pipeline gave a different number of events: %s" % out.strip())
    ratios["bare"].append(pw / res["bare"][0])
    ratios["bare1M"].append(pw / res["bare1M"][0])
    ratios["cpu"].append(pc / res["bare"][1])
    walls.append(pw)
    print("round %d: bare %.3f s (cpu %.3f), bare 1M %.3f s, pipeline %.3f s (cpu %.3f): %.2fx" %
          (i + 1, res["bare"][0], res["bare"][1], res["bare1M"][0], pw, pc, pw / res["bare"][0]), file=sys.stderr)
med = {k: statistics.median(v) for k, v in ratios.items()}
wall = statistics.median(walls)
size = os.path.getsize(capture) / 1e6
row = lambda *f: print("\t".join(str(x) for x in f))
row("pipeline wall time, sync (%.0f MB, %d events)" % (size, events), "%.3f s" % wall, "%.2fx bare read" % med["bare"],
    "<= %.1fx" % GOAL, "yes" if med["bare"] <= GOAL else "no")
row("pipeline wall time vs a bare read through the same 1 MiB buffer", "%.3f s" % wall,
    "%.2fx" % med["bare1M"], "-", "-")
row("pipeline throughput, sync", "%.0f events/s" % (events / wall), "-", "-", "-")
row("pipeline CPU time (all threads), sync", "-", "%.2fx bare read" % med["cpu"], "-", "-")
# However well its threads overlap, the pipeline takes at least its CPU time over the cores it may use: the
# lowest wall-time ratio this machine allows it (the bare read is single-threaded).
cores = len(os.sched_getaffinity(0))
row("pipeline wall-time floor on %d cores (CPU time / cores)" % cores, "-",
    "%.2fx bare read" % (med["cpu"] / cores), "-", "-")
PY

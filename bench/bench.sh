#!/usr/bin/env bash
# Every performance figure of the agent in one table: figure, value, ratio, goal, met.
#   bench/bench.sh [--no-micro]
# Runs each bench/measure-*.sh (end-to-end measurements; each prints tab-separated rows "figure, value,
# goal, met" or "figure, value, ratio, goal, met" on stdout and its progress on stderr; exit status 77 means
# skipped) and, unless --no-micro, the Google Benchmark programs of build/bench (hand-off between tasks,
# capture decoding, connection tracking, digest, analytics), then prints all rows as one table. The
# measurements' progress goes to bench-logs/ under the build folder. Run on an otherwise idle machine: the
# figures are wall times. QM_BUILD names the build folder (default build/ beside bench/).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${QM_BUILD:-$here/../build}
export QM_BUILD=$build
micro=1
[ "${1:-}" = "--no-micro" ] && micro=0
logs=$build/bench-logs
mkdir -p "$logs"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

for script in "$here"/measure-*.sh; do
  [ -e "$script" ] || continue
  name=$(basename "$script" .sh)
  echo "== $name (log: $logs/$name.log)" >&2
  out=$(mktemp)
  bash "$script" >"$out" 2>"$logs/$name.log"
  rc=$?
  if [ "$rc" = 77 ]; then
    printf '%s\tskipped\t-\t-\t-\n' "$name" >>"$rows"
  elif [ "$rc" != 0 ]; then
    printf '%s\tfailed (status %s)\t-\t-\tno\n' "$name" "$rc" >>"$rows"
    tail -5 "$logs/$name.log" >&2
  fi
  cat "$out" >>"$rows"
  rm -f "$out"
done

if [ "$micro" = 1 ]; then
  for prog in channel_bench capture_bench sniffer_bench digest_bench analytics_bench; do
    if [ ! -x "$build/bench/$prog" ]; then
      printf '%s\tnot built\t-\t-\t-\n' "$prog" >>"$rows"
      continue
    fi
    echo "== $prog" >&2
    "$build/bench/$prog" --benchmark_format=json --benchmark_out="$logs/$prog.json" \
      --benchmark_out_format=json >"$logs/$prog.log" 2>&1 ||
      printf '%s\tfailed\t-\t-\tno\n' "$prog" >>"$rows"
  done
  python3 - "$logs" >>"$rows" <<'PY'
import json, os, sys

logs = sys.argv[1]


def load(prog):
    path = os.path.join(logs, prog + ".json")
    if not os.path.exists(path):
        return {}
    try:
        return {b["name"]: b for b in json.load(open(path))["benchmarks"] if b.get("run_type") == "iteration"}
    except (ValueError, KeyError):
        return {}


def real(b):  # seconds
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def row(*f):
    print("\t".join(str(x) for x in f))


ch = load("channel_bench")
a, b = ch.get("BM_ChannelReceive/1024/real_time"), ch.get("BM_PerElementWakeUps/1024/real_time")
if a and b:
    row("queue hand-off between two threads (batched)", "%.2f M/s" % (a["items_per_second"] / 1e6),
        "%.2fx one wake-up per element" % (a["items_per_second"] / b["items_per_second"]), ">= 1x",
        "yes" if a["items_per_second"] >= b["items_per_second"] else "no")
cap = load("capture_bench")
a, b = cap.get("BM_DecodeAllocless"), cap.get("BM_PlainPcapLoop")
if a and b:
    row("frame decoding of a capture file", "%.2f M packets/s" % (a["items_per_second"] / 1e6),
        "%.2fx plain libpcap loop" % (real(a) / real(b)), "-", "-")
sn = load("sniffer_bench")
a, b = sn.get("BM_SnifferSync"), sn.get("BM_PlainPcapLoop")
if a and b:
    row("connection tracking, sync (null handler)", "%.2f M packets/s" % (a["items_per_second"] / 1e6),
        "%.2fx plain libpcap loop" % (real(a) / real(b)), "-", "-")
dg = load("digest_bench")
a, b = dg.get("digest/all"), dg.get("memcpy/all")
if a and b:
    row("SQL digest and query id", "%.0f MB/s" % (a["bytes_per_second"] / 1e6),
        "%.1fx memcpy" % (real(a) / real(b)), "-", "-")
an = load("analytics_bench")
a = an.get("BM_FanOutAndMetricsOneCore")
if a:
    row("fan-out and per-second metrics, one core", "%.2f M events/s" % (a["items_per_second"] / 1e6), "-",
        ">= 2 M/s", "yes" if a["items_per_second"] >= 2e6 else "no")
a = an.get("BM_FanOutAndMetricsThreads/real_time")
if a:
    row("fan-out and metrics tasks, threads", "%.2f M events/s" % (a["items_per_second"] / 1e6), "-", "-", "-")
PY
fi

# The table: rows of four fields (figure, value, goal, met) get "-" for the ratio.
python3 - "$rows" <<'PY'
import sys

rows = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    f = line.rstrip("\n").split("\t")
    if len(f) == 4:
        f = [f[0], f[1], "-", f[2], f[3]]
    if len(f) != 5:
        continue
    rows.append(f)
head = ["figure", "value", "ratio", "goal", "met"]
w = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
fmt = lambda r: "  ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip()
print(fmt(head))
print(fmt(["-" * x for x in w]))
for r in rows:
    print(fmt(r))
PY

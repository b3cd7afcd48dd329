#!/usr/bin/env bash
# Compares `qm-decode profile` with pt-query-digest (percona-toolkit, --type tcpdump) on one capture of a
# sysbench run over the text protocol: the same families with the same call counts (mapped by digest text),
# their times, and wall time.
#   bench/compare_pt_query_digest.sh [QM_DECODE] [CAPTURE.pcap | EVENTS]
# Without a capture it records a sysbench run of EVENTS events (default 10000, 8 threads) against a
# throwaway MariaDB (needs root for tcpdump). pt-query-digest reads the text of `tcpdump -x -n -q -tttt`,
# which is written first and timed apart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
decoder=${1:-$here/../build/tools/qm-decode}
arg=${2:-10000}
command -v pt-query-digest >/dev/null || { echo "needs pt-query-digest (Debian package percona-toolkit)"; exit 77; }
work=$(mktemp -d)
if [ -f "$arg" ]; then
  trap 'rm -rf "$work"' EXIT
  pcap=$(realpath "$arg")
  binding=$("$decoder" segments "$pcap" | awk '$6 == "0x002" && b == "" { b = $3 } END { print b }')
else
  . "$here/../tools/lib/mariadb.sh"
  trap 'qm_mariadb_stop; rm -rf "$work"' EXIT
  qm_mariadb_start "$work/db"
  qm_mariadb_root -e "CREATE DATABASE sbtest"
  sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=4 --table-size=2000)
  "${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null
  log=$work/tcpdump.log
  tcpdump -i lo -s 0 -B 131072 -U --immediate-mode -w "$work/run.pcap" "tcp port $QM_DB_PORT" >"$log" 2>&1 &
  tpid=$!
  for _ in $(seq 1 100); do grep -q "listening on" "$log" && break; sleep 0.05; done
  "${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app --mysql-password="$QM_TEST_APP_PASSWORD" \
    --mysql-ssl=off --db-ps-mode=disable --threads=8 --events="$arg" --time=300 run >/dev/null
  sleep 0.5
  kill -INT "$tpid"; wait "$tpid" || true
  grep -E "captured|dropped" "$log"
  pcap=$work/run.pcap
  binding=127.0.0.1:$QM_DB_PORT
fi
echo "capture: $pcap ($(stat -c %s "$pcap") bytes), server $binding"

t0=$(date +%s.%N)
"$decoder" profile "$pcap" --binding "$binding" --format json >"$work/ours.json"
t1=$(date +%s.%N)
tcpdump -r "$pcap" -x -n -q -tttt "tcp port ${binding##*:}" >"$work/run.txt" 2>/dev/null
t2=$(date +%s.%N)
pt-query-digest --type tcpdump --watch-server "$binding" --limit 100% --output json "$work/run.txt" \
  >"$work/pt.json" 2>"$work/pt.err"
t3=$(date +%s.%N)
python3 - "$work/ours.json" "$work/pt.json" "$t0" "$t1" "$t2" "$t3" <<'PY'
import json, re, sys
ours, pt = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
t0, t1, t2, t3 = map(float, sys.argv[3:7])

def key(text):
    """One spelling for both tools' normalised texts."""
    t = text.lower()
    t = {"administrator command: quit": "protocol com_quit"}.get(t, t)
    t = re.sub(r"values\s*\(\?\+?\)", "values(?)", t)  # pt: values(?+), here: values (?)
    t = re.sub(r"\+\?", "?", t)                        # pt takes the sign into the number: k=k+1 -> k=k?
    return re.sub(r"\s+", "", t)

mine = {}
for f in ours["families"]:
    if f["verb"] != "login":  # pt-query-digest reports no logins
        mine.setdefault(key(f["digest"]), []).append(f)
theirs = {key(c["fingerprint"]): c for c in pt["classes"]}
rows, differ, same_chart = [], 0, 0
for k in sorted(set(mine) | set(theirs), key=lambda k: -sum(f["calls"] for f in mine.get(k, []))):
    fs, c = mine.get(k, []), theirs.get(k)
    calls = sum(f["calls"] for f in fs)
    pcalls = int(c["query_count"]) if c else 0
    last = sum(f["total_us"] for f in fs) / 1e6
    first = sum(f["first_byte_total_us"] for f in fs) / 1e6
    ptime = float(c["metrics"]["Query_time"]["sum"]) if c else 0.0
    text = (fs[0]["digest"] if fs else c["fingerprint"])[:58]
    same = calls == pcalls
    differ += not same
    # Both draw the times per decade from 1 µs to 10 s+; pt-query-digest's are its Query_time.
    ours_chart = [sum(f["decades"][d]["count"] for f in fs) for d in range(8)]
    same_chart += bool(c) and ours_chart == c.get("histograms", {}).get("Query_time")
    rows.append(f"{'  ' if same else '≠ '}{calls:>8} {pcalls:>8} {first:>10.3f} {last:>10.3f} {ptime:>10.3f}  {text}")
print(f"{'':2}{'calls':>8} {'pt calls':>8} {'first s':>10} {'last s':>10} {'pt s':>10}  digest")
print("\n".join(rows))
print(f"families: qm-decode {len(mine)} (logins left out), pt-query-digest {len(theirs)}; "
      f"{differ} with different call counts; {same_chart} with the same counts per decade of time")
print(f"wall time: qm-decode profile {t1 - t0:.2f} s; tcpdump text {t2 - t1:.2f} s, pt-query-digest {t3 - t2:.2f} s; "
      f"pt-query-digest / qm-decode {(t3 - t2) / (t1 - t0):.0f}x")
sys.exit(1 if differ else 0)
PY

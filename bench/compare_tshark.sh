#!/usr/bin/env bash
# Records a large sysbench run (text protocol) against a throwaway MariaDB and compares `qm-decode events`
# with tshark's MySQL dissector on the same capture: COM_QUERY statements found by each, and wall time.
#   bench/compare_tshark.sh [QM_DECODE] [EVENTS]      (needs root for tcpdump; default 10000 sysbench events)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
decoder=${1:-$here/../build/tools/qm-decode}
events=${2:-10000}
. "$here/../tools/lib/mariadb.sh"
work=$(mktemp -d)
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
  --mysql-ssl=off --db-ps-mode=disable --threads=8 --events="$events" --time=300 run >/dev/null
sleep 0.5
kill -INT "$tpid"; wait "$tpid" || true
grep -E "captured|dropped" "$log"
ls -l "$work/run.pcap" | awk '{print "capture bytes:", $5}'

t0=$(date +%s.%N)
# Statement families only (logins and protocol commands are not COM_QUERY).
ours=$("$decoder" events "$work/run.pcap" --binding "127.0.0.1:$QM_DB_PORT" --summary |
  awk '$5 != "login" && $5 != "protocol" {n += $2} END {print n + 0}')
t1=$(date +%s.%N)
theirs=$(tshark -n -r "$work/run.pcap" -d "tcp.port==$QM_DB_PORT,mysql" -o mysql.show_sql_query:TRUE \
  -Y "mysql.command == 3" -T fields -e frame.number 2>/dev/null | wc -l)
t2=$(date +%s.%N)
python3 - "$ours" "$theirs" "$t0" "$t1" "$t2" <<'PY'
import sys
ours, theirs, t0, t1, t2 = int(sys.argv[1]), int(sys.argv[2]), *map(float, sys.argv[3:])
print(f"queries found: qm-decode {ours}, tshark {theirs}")
print(f"wall time: qm-decode {t1 - t0:.2f}s, tshark {t2 - t1:.2f}s, ratio tshark/qm-decode {(t2 - t1) / (t1 - t0):.1f}")
if ours < theirs:
    print("qm-decode found fewer queries than tshark"); sys.exit(1)
PY

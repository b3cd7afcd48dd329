#!/usr/bin/env bash
# Records a bounded sysbench run and a short compressed mariadb session against a throwaway MariaDB, decodes
# the capture with qm-decode in every capture mode, and compares with the server's own Com_* counter deltas
# for the run (read through the unix socket, so not captured).
#   sysbench_vs_server_counters.sh QM_DECODE text   text protocol: COM_QUERY events per verb = Com_<verb>
#   sysbench_vs_server_counters.sh QM_DECODE ps     server-side prepared statements: execute events =
#                                                   Com_stmt_execute, each in the family of its prepared text;
#                                                   close events = Com_stmt_close
#   sysbench_vs_server_counters.sh QM_DECODE text AGENT LISTENER
#                                   also the agent itself over the recording (-dump-file, default options):
#                                   per-verb ".tput" sums = Com_<verb> in each of QM_AGENT_RUNS runs (3)
# QM_SYSBENCH_EVENTS sets the size of the sysbench run (400 transactions).
set -euo pipefail

# Checks that fail today because the decoder does not yet handle that traffic: "kind mode check: reason"
# (mode * = every capture mode). They still run and print XFAIL, or XPASS once they pass: then the line is
# to be taken out. An XPASS does not fail the run, because how many requests share a segment depends on
# the timing of the run (one run may happen to have none).
expected_failures=()
decoder=$1
kind=${2:-text}
agent=${3:-}
listener=${4:-}
psmode=disable
if [ "$kind" = ps ]; then psmode=auto; fi
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || ! command -v tcpdump >/dev/null || ! command -v sysbench >/dev/null; then
  echo "needs root, tcpdump and sysbench"; exit 77
fi
# shellcheck source=../../tools/lib/mariadb.sh
. "$here/../../tools/lib/mariadb.sh"
work=$(mktemp -d)
trap 'qm_mariadb_stop; rm -rf "$work"' EXIT
qm_mariadb_start "$work/db"
qm_mariadb_root -e "CREATE DATABASE sbtest"
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=2 --table-size=500)
"${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null

counters() {
  qm_mariadb_root -N -e "SHOW GLOBAL STATUS LIKE 'Com\\_%'" | awk '{print $1, $2}' | sort
}
run() {
  "${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
    --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode="$psmode" \
    --threads=4 --events="${QM_SYSBENCH_EVENTS:-400}" --time=60 run >"$work/sysbench.log"
  printf 'SELECT %s;\n' 1 2 3 "REPEAT('x', 300)" | qm_mariadb_app --compress sbtest >/dev/null
  # A result of many segments: its time to the last byte runs past its time to the first.
  qm_mariadb_app sbtest -e "SELECT * FROM sbtest1" >/dev/null
}
# A capture that dropped packets cannot be compared; a busy machine gets one more try.
record() {
  counters >"$work/before"
  log=$work/tcpdump.log
  tcpdump -i lo -s 0 -B 65536 -U --immediate-mode -w "$work/run.pcap" "tcp port $QM_DB_PORT" >"$log" 2>&1 &
  tpid=$!
  for _ in $(seq 1 100); do grep -q "listening on" "$log" && break; sleep 0.05; done
  run
  sleep 0.5
  kill -INT "$tpid"; wait "$tpid" || true
  counters >"$work/after"
  grep -E "captured|dropped" "$log"
  grep -q "^0 packets dropped by kernel" "$log"
}
if ! record && ! record; then
  echo "the capture dropped packets twice; cannot compare"; exit 1
fi

status=0
for mode in sync async auto; do
echo "capture mode $mode"
"$decoder" events "$work/run.pcap" --binding "127.0.0.1:$QM_DB_PORT" --capture-mode "$mode" >"$work/events.json"
python3 - "$work/before" "$work/after" "$work/events.json" "$kind" "$mode" "${expected_failures[@]}" <<'PY' || status=1
import collections, json, sys
def load(p):
    return {k: int(v) for k, v in (l.split() for l in open(p))}
before, after = load(sys.argv[1]), load(sys.argv[2])
delta = {k[4:]: after[k] - before.get(k, 0) for k in after}
kind, mode = sys.argv[4], sys.argv[5]
xfail = {}
for entry in sys.argv[6:]:
    head, why = entry.split(":", 1)
    k, m, check = head.split()
    if k == kind and m in (mode, "*"):
        xfail[check] = why.strip()
def report(check, ok, text):
    """Prints the check's line; returns whether it counts as a failure."""
    if check in xfail:
        print(f"{'XPASS' if ok else 'XFAIL'} {text}" + ("  (remove it from expected_failures)" if ok else
                                                        f"  (expected: {xfail[check]})"))
        return False
    print(f"{'ok  ' if ok else 'FAIL'} {text}")
    return not ok
if kind == "ps":
    prepared = collections.defaultdict(set)
    executes = wrong = closes = 0
    for line in open(sys.argv[3]):
        e = json.loads(line)
        if "action" not in e:
            continue
        if e["action"] == "prepare":
            prepared[e["connection_id"]].add(e["query_id"])
        elif e["action"] == "execute":
            executes += 1
            if e["query_id"] not in prepared[e["connection_id"]] or e["digest"] == "unknown prepared statement":
                wrong += 1
        elif e["action"] == "close":
            closes += 1
    failed = report("execute", executes == delta.get("stmt_execute", -1) and wrong == 0 and executes >= 400,
                    f"execute events {executes}, Com_stmt_execute delta {delta.get('stmt_execute')}, "
                    f"executions outside their prepared family {wrong}")
    failed |= report("close", closes == delta.get("stmt_close", -1) and closes > 0,
                     f"close events {closes}, Com_stmt_close delta {delta.get('stmt_close')}")
    sys.exit(1 if failed else 0)
verbs = collections.Counter()
for line in open(sys.argv[3]):
    e = json.loads(line)
    if e.get("action") == "query" and e["verb"] not in ("login", "protocol"):
        verbs[e["verb"]] += 1
# The counters the server keeps for the statements sysbench and the client send.
pairs = {"select": "select", "insert": "insert", "update": "update", "delete": "delete",
         "begin": "begin", "commit": "commit"}
failed = False
for verb, com in pairs.items():
    failed |= report(verb, verbs[verb] == delta.get(com, 0),
                     f"{verb:8} events {verbs[verb]:6}  Com_{com} delta {delta.get(com, 0)}")
failed |= report("count", verbs["select"] >= 400, f"{verbs['select']} select events (at least 400)")
sys.exit(1 if failed else 0)
PY
done
# The profile of the same capture: per family the calls and times of the events, quantiles within a bucket.
python3 "$here/profile_vs_events.py" "$decoder" "$work/run.pcap" || status=1
# Each answer's time to the last byte ends at its last segment.
python3 "$here/events_complete_time.py" "$decoder" - "$work/run.pcap" || status=1
if [ -n "${QM_KEEP_CAPTURE:-}" ]; then cp "$work/run.pcap" "$QM_KEEP_CAPTURE"; fi
if [ "$kind" = text ] && [ -n "$agent" ]; then
  echo "the agent over the recording"
  python3 "$here/agent_file_vs_counters.py" "$agent" "$listener" "$work/run.pcap" "127.0.0.1:$QM_DB_PORT" \
    "$work/before" "$work/after" "${QM_AGENT_RUNS:-3}" || status=1
fi
exit $status

#!/usr/bin/env bash
# qm-decode top's CPU against the agent's on the same traffic: sysbench (text protocol, no rate limit)
# against a throwaway MariaDB on 127.0.0.1 while both capture on lo at the same time, the agent sending its
# metrics to a UDP listener and top printing its table every second (--batch) or, with QM_TOP=screen, drawing
# its full-screen view every second inside a detached tmux session. CPU is user + system time from /proc over
# the load. Also checks that top's calls since the start equal the server's Com_* deltas.
#   bench/measure-top.sh [SECONDS=30] [THREADS=4] [CAPTURE_MODE=async]
# CAPTURE_MODE is the agent's; top runs in its own default mode (sync), or QM_TOP_MODE.
# QM_PROFILE=FILE records top's CPU profile during the load with perf (perf report -i FILE).
# Needs root (capture on lo), sysbench, a built agent and qm-decode (QM_BUILD, default build/). Progress on
# stderr; on stdout one row per figure: figure<TAB>value<TAB>goal<TAB>met.
set -euo pipefail
. "$(dirname "$0")/lib-measure.sh"
seconds=${1:-30}
threads=${2:-4}
mode=${3:-async}
how=${QM_TOP:-batch}
decoder=$QM_BUILD/tools/qm-decode
qm_measure_setup sysbench
if [ ! -x "$decoder" ]; then qm_note "no qm-decode at $decoder (ninja -C $QM_BUILD qm-decode)"; exit 2; fi
if [ "$how" = screen ] && ! command -v tmux >/dev/null; then qm_note "needs tmux; skipped"; exit 77; fi

qm_mariadb_start "$qm_work/db"
qm_mariadb_root -e "CREATE DATABASE sbtest"
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=4 --table-size=10000)
"${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null

qm_start_listener $((seconds + 120))
qm_start_agent "-capture-mode=$mode"

top_args=(top --capture-device lo --binding "127.0.0.1:$QM_DB_PORT" --capture-mode "${QM_TOP_MODE:-sync}")
tmux_sock=$qm_work/tmux.sock
if [ "$how" = screen ]; then
  tmux -S "$tmux_sock" new-session -d -x 200 -y 50 \
    "env LANG=C.UTF-8 TERM=xterm $decoder ${top_args[*]} 2>$qm_work/top.err; sleep 600"
  for _ in $(seq 1 100); do
    top_pid=$(pgrep -n -f "^$decoder top --capture-device lo" || true)
    [ -n "$top_pid" ] && break
    sleep 0.1
  done
else
  "$decoder" "${top_args[@]}" --batch --interval 1 --width 200 >"$qm_work/top.out" 2>"$qm_work/top.err" &
  top_pid=$!
fi
cleanup_top() {
  set +e  # every step runs, whatever the one before it returned
  kill -INT "$top_pid" 2>/dev/null
  [ "$how" = screen ] && tmux -S "$tmux_sock" kill-server 2>/dev/null || true
  qm_measure_cleanup
}
trap cleanup_top EXIT
sleep 2
qm_note "top $top_pid ($how) and agent $qm_agent_pid capturing on lo"

qm_com_counters >"$qm_work/before"
agent0=$(qm_cpu_ticks "$qm_agent_pid")
top0=$(qm_cpu_ticks "$top_pid")
db0=$(qm_cpu_ticks "$QM_DB_PID")
qm_note "sysbench oltp_read_write, $threads threads, no rate limit, ${seconds}s"
perf_pid=
if [ -n "${QM_PROFILE:-}" ]; then
  perf record -q -g -o "$QM_PROFILE" -p "$top_pid" 2>/dev/null &
  perf_pid=$!
fi
"${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
  --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode=disable \
  --threads="$threads" --time="$seconds" --rate=0 --report-interval=0 run >"$qm_work/sysbench.log"
sleep 2  # the last answers reach both
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
agent1=$(qm_cpu_ticks "$qm_agent_pid")
top1=$(qm_cpu_ticks "$top_pid")
db1=$(qm_cpu_ticks "$QM_DB_PID")
top_hwm=$(qm_status "$top_pid" VmHWM)
agent_hwm=$(qm_status "$qm_agent_pid" VmHWM)
qm_com_counters >"$qm_work/after"
qm_stop_agent

# Top's statements since the start per verb, from its table (batch) against the server's deltas.
counted=unchecked
if [ "$how" = batch ]; then
  kill -INT "$top_pid"
  wait "$top_pid" 2>/dev/null || true
  # The last report, printed after the load's last answers, counts every statement since the start.
  statements=$(awk '/^since start/ {gsub(",", "", $3); n = $3} END {print n + 0}' "$qm_work/top.out")
  com=$(awk 'NR == FNR {b[$1] = $2; next} $1 ~ /^Com_(select|insert|update|delete|begin|commit)$/ {n += $2 - b[$1]}
             END {print n + 0}' "$qm_work/before" "$qm_work/after")
  counted="$statements statements (logins and quits too), server Com_* $com"
fi

qps=$(awk '/queries:/ && /per sec/ {gsub(/\(/, "", $3); print $3}' "$qm_work/sysbench.log")
tick=$(qm_clock_tick)
top_ms=$(((top1 - top0) * 1000 / tick))
agent_ms=$(((agent1 - agent0) * 1000 / tick))
db_ms=$(((db1 - db0) * 1000 / tick))
ratio=$(awk -v t="$top_ms" -v a="$agent_ms" 'BEGIN {printf "%.1f", (a > 0 ? 100 * t / a : 999)}')
qm_note "CPU over the load: top $top_ms ms, agent $agent_ms ms, mysqld $db_ms ms"
qm_row "top.$how.sysbench_qps" "$qps" "-" "-"
qm_row "top.$how.top_cpu_ms" "$top_ms" "-" "-"
qm_row "top.$how.agent_cpu_ms" "$agent_ms" "-" "-"
qm_row "top.$how.top_cpu_pct_of_agent" "$ratio" "<100" "$(qm_met "$(awk -v r="$ratio" 'BEGIN {print (r < 100) ? 1 : 0}')")"
qm_row "top.$how.top_peak_rss_kb" "$top_hwm" "-" "-"
qm_row "top.$how.agent_peak_rss_kb" "$agent_hwm" "-" "-"
qm_row "top.$how.statements_since_start" "$counted" "-" "-"

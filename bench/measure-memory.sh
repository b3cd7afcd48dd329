#!/usr/bin/env bash
# The agent's resident size over a long live run: sysbench (text protocol, rate-limited) against a
# throwaway MariaDB on 127.0.0.1, beside rounds of tools/conn-load that open and close 200 connections
# every few seconds (so that connection records come and go), while the agent captures on lo. After a warm-up the resident size must stay flat: it is read at the end of the warm-up, every 10
# seconds, and at the end; the drift is (end - warm-up) / warm-up.
#   bench/measure-memory.sh [DURATION=10m] [CAPTURE_MODE=async] [WARMUP=60s]
# Durations in seconds ("600", "600s") or minutes ("10m"). Needs root, sysbench and a built agent (QM_BUILD,
# default build/). Progress on stderr; on stdout one row per figure: figure<TAB>value<TAB>goal<TAB>met.
set -euo pipefail
. "$(dirname "$0")/lib-measure.sh"
to_seconds() {
  case "$1" in
    *m) echo $((${1%m} * 60)) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}
duration=$(to_seconds "${1:-10m}")
mode=${2:-async}
warmup=$(to_seconds "${3:-60s}")
qm_measure_setup sysbench

qm_mariadb_start "$qm_work/db"
qm_mariadb_root -e "CREATE DATABASE sbtest"
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=4 --table-size=10000)
"${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null

qm_start_listener $((warmup + duration + 120))
qm_start_agent "-capture-mode=$mode"
qm_note "sysbench for ${warmup}s warm-up + ${duration}s, 16 threads, 300 transactions/s; connection churn"
"${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
  --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode=disable --threads=16 --rate=300 \
  --time=$((warmup + duration)) --report-interval=0 run >"$qm_work/sysbench.log" &
sb_pid=$!
churn_rounds=0
churn_pid=
if [ -x "$QM_BUILD/tools/conn-load" ]; then
  (
    while kill -0 "$sb_pid" 2>/dev/null; do
      "$QM_BUILD/tools/conn-load" 127.0.0.1 "$QM_DB_PORT" app "$QM_TEST_APP_PASSWORD" 200 2 200 >/dev/null 2>&1 || true
      echo >>"$qm_work/churn"
    done
  ) &
  churn_pid=$!
else
  qm_note "no $QM_BUILD/tools/conn-load: no connection churn"
fi
sleep "$warmup"
warm=$(qm_status "$qm_agent_pid" VmRSS)
qm_note "after the warm-up: RSS $warm kB"
peak=$warm
low=$warm
start=$SECONDS
while kill -0 "$sb_pid" 2>/dev/null; do
  sleep 10
  r=$(qm_status "$qm_agent_pid" VmRSS)
  [ "$r" -gt "$peak" ] && peak=$r
  [ "$r" -lt "$low" ] && low=$r
  qm_note "$((SECONDS - start))s: RSS $r kB"
done
wait "$sb_pid" || { qm_note "sysbench failed:"; tail -5 "$qm_work/sysbench.log" >&2; }
[ -n "$churn_pid" ] && wait "$churn_pid"  # the last churn round
[ -e "$qm_work/churn" ] && churn_rounds=$(wc -l <"$qm_work/churn")
end=$(qm_status "$qm_agent_pid" VmRSS)
hwm=$(qm_status "$qm_agent_pid" VmHWM)
qm_stop_agent
qm_agent_figures >"$qm_work/figures"
dropped=$(awk '$1 == "libpcap.dropped" {print $2}' "$qm_work/figures")
qps=$(awk '/queries:/ && /per sec/ {gsub(/\(/, "", $3); print $3}' "$qm_work/sysbench.log")
drift=$(awk -v w="$warm" -v e="$end" 'BEGIN {printf "%.1f", 100 * (e - w) / w}')
spread=$(awk -v w="$warm" -v p="$peak" -v l="$low" 'BEGIN {printf "%.1f", 100 * (p - l) / w}')
flat=$(awk -v d="$drift" 'BEGIN {print (d <= 5 && d >= -5) ? 1 : 0}')

qm_row "memory.$mode.duration_s" "$duration" "-" "-"
qm_row "memory.$mode.sysbench_qps" "$qps" "-" "-"
qm_row "memory.$mode.churned_connections" "$((churn_rounds * 200))" "-" "-"
qm_row "memory.$mode.rss_after_warmup_kb" "$warm" "-" "-"
qm_row "memory.$mode.rss_end_kb" "$end" "-" "-"
qm_row "memory.$mode.rss_drift_pct" "$drift" "within 5" "$(qm_met "$flat")"
qm_row "memory.$mode.rss_spread_after_warmup_pct" "$spread" "-" "-"
qm_row "memory.$mode.peak_rss_kb" "$hwm" "-" "-"
qm_row "memory.$mode.kernel_drops" "$dropped" "0" "$(qm_met $([ "$dropped" = 0 ] && echo 1))"

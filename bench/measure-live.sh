#!/usr/bin/env bash
# Live capture under full load: sysbench (text protocol, no rate limit) against a throwaway MariaDB on
# 127.0.0.1 while the agent captures on lo and sends its metrics to a UDP listener. Measures what the
# kernel dropped (the agent's own capture statistics), the agent's CPU time against mysqld's over the same
# run (user + system time from /proc), and whether the agent's events per verb equal the server's Com_*
# deltas.
#   bench/measure-live.sh [SECONDS=60] [CAPTURE_MODE=async] [THREADS=8]
# QM_PROFILE=FILE records the agent's CPU profile during the run with perf (perf report -i FILE).
# QM_WEB=idle runs the agent with its metrics endpoint; QM_WEB=scraped also fetches /metrics once a second
# during the run, as Prometheus would: compare the two runs' agent_cpu_pct_of_mysqld for the cost of scraping.
# (bench/measure-scrape.sh measures that cost precisely: scraped and quiet phases in one run, and the
# endpoint thread's own CPU time per scrape.)
# Needs root (capture on lo), sysbench and a built agent (QM_BUILD, default build/). Progress on stderr;
# on stdout one row per figure: figure<TAB>value<TAB>goal<TAB>met.
set -euo pipefail
. "$(dirname "$0")/lib-measure.sh"
seconds=${1:-60}
mode=${2:-async}
threads=${3:-8}
qm_measure_setup sysbench

qm_mariadb_start "$qm_work/db"
qm_mariadb_root -e "CREATE DATABASE sbtest"
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=4 --table-size=10000)
"${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null
mysqld_pid=$QM_DB_PID

qm_start_listener $((seconds + 120))
web=${QM_WEB:-off}
web_args=()
if [ "$web" != off ]; then
  web_port=$(qm_free_port)
  web_args=("-web-listen-address=127.0.0.1:$web_port")
fi
qm_start_agent "-capture-mode=$mode" "${web_args[@]}"

qm_com_counters >"$qm_work/before"
agent0=$(qm_cpu_ticks "$qm_agent_pid")
db0=$(qm_cpu_ticks "$mysqld_pid")
qm_note "sysbench oltp_read_write, $threads threads, no rate limit, ${seconds}s"
perf_pid=
if [ -n "${QM_PROFILE:-}" ]; then
  perf record -q -g -o "$QM_PROFILE" -p "$qm_agent_pid" 2>/dev/null &
  perf_pid=$!
fi
scraper_pid=
if [ "$web" = scraped ]; then
  (n=0; while sleep 1; do
     curl -s -o /dev/null "http://127.0.0.1:$web_port/metrics" && n=$((n + 1)) && echo "$n" >"$qm_work/scrapes"
   done) &
  scraper_pid=$!
fi
"${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
  --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode=disable \
  --threads="$threads" --time="$seconds" --rate=0 --report-interval=0 run >"$qm_work/sysbench.log"
sleep 2  # the last responses reach the agent's decoders
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
if [ -n "$scraper_pid" ]; then kill "$scraper_pid"; wait "$scraper_pid" 2>/dev/null || true; fi
agent1=$(qm_cpu_ticks "$qm_agent_pid")
db1=$(qm_cpu_ticks "$mysqld_pid")
threads_agent=$(qm_status "$qm_agent_pid" Threads)
hwm=$(qm_status "$qm_agent_pid" VmHWM)
qm_com_counters >"$qm_work/after"
qm_stop_agent
qm_agent_figures >"$qm_work/figures"
qm_note "agent figures: $(tr '\n' ' ' <"$qm_work/figures")"

tps=$(awk '/transactions:/ {gsub(/\(/, "", $3); print $3}' "$qm_work/sysbench.log")
qps=$(awk '/queries:/ && /per sec/ {gsub(/\(/, "", $3); print $3}' "$qm_work/sysbench.log")
received=$(awk '$1 == "libpcap.received" {print $2}' "$qm_work/figures")
dropped=$(awk '$1 == "libpcap.dropped" {print $2}' "$qm_work/figures")
ifdropped=$(awk '$1 == "libpcap.ifdropped" {print $2}' "$qm_work/figures")
ratio=$(awk -v a=$((agent1 - agent0)) -v d=$((db1 - db0)) 'BEGIN {printf "%.1f", (d > 0 ? 100 * a / d : 999)}')
tick=$(qm_clock_tick)
qm_note "agent CPU $(((agent1 - agent0) * 1000 / tick)) ms, mysqld CPU $(((db1 - db0) * 1000 / tick)) ms"
mismatch=0
qm_compare_counts "$qm_work/before" "$qm_work/after" "$qm_work/figures" \
  select insert update delete begin commit >"$qm_work/compare" || mismatch=1
while read -r verb ev com; do qm_note "  $verb: agent events $ev, server Com_$verb delta $com"; done <"$qm_work/compare"
total=$(awk '{n += $3} END {print n + 0}' "$qm_work/compare")

qm_row "live.$mode.sysbench_qps" "$qps" "-" "-"
qm_row "live.$mode.sysbench_tps" "$tps" "-" "-"
qm_row "live.$mode.packets_received" "$received" "-" "-"
qm_row "live.$mode.kernel_drops" "$((dropped + ifdropped))" "0" "$(qm_met $([ "$received" -gt 0 ] && [ "$dropped" = 0 ] && [ "$ifdropped" = 0 ] && echo 1))"
qm_row "live.$mode.agent_cpu_pct_of_mysqld" "$ratio" "<=10" "$(qm_met "$(awk -v r="$ratio" 'BEGIN {print (r <= 10) ? 1 : 0}')")"
qm_row "live.$mode.statements_vs_com_deltas" "$total statements, $([ $mismatch = 0 ] && echo equal || echo differ)" \
  "equal" "$(qm_met $([ $mismatch = 0 ] && [ "$total" -gt 0 ] && echo 1))"
qm_row "live.$mode.agent_threads" "$threads_agent" "-" "-"
qm_row "live.$mode.metrics_endpoint" "$web$([ "$web" = scraped ] && echo ", $(cat "$qm_work/scrapes" 2>/dev/null || echo 0) scrapes")" "-" "-"
qm_row "live.$mode.agent_peak_rss_kb" "$hwm" "-" "-"

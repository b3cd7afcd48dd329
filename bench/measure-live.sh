#!/usr/bin/env bash
# Live capture under full load: sysbench (text protocol, no rate limit) against a throwaway MariaDB on
# 127.0.0.1 while the agent captures on lo and sends its metrics to a UDP listener. Measures what the
# kernel dropped (the agent's own capture statistics), the agent's CPU time against mysqld's over the same
# run (user + system time from /proc), and whether the agent's events per verb equal the server's Com_*
# deltas. Beside the agent, `tcpdump -w /dev/null` captures the same traffic in the same run: what capture
# alone costs, the floor the agent's CPU share is compared with. The sysbench run is cut into ROUNDS
# rounds; each round gives one pair of CPU shares (agent, tcpdump) and their ratio, and the rows report the
# median round with the spread of all of them (the machine may be shared: compare ratios, not shares).
#   bench/measure-live.sh [SECONDS=60] [CAPTURE_MODE=async] [THREADS=8] [ROUNDS=1]
# QM_PROFILE=FILE records the agent's CPU profile during the run with perf (perf report -i FILE).
# QM_PROFILE_CALLGRAPH sets perf's call-graph options (default -g, frame pointers; for example
# "--call-graph dwarf,8192 -F 1000" to see through the libraries' frames).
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
rounds=${4:-1}
qm_measure_setup sysbench tcpdump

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

# The capture floor: the same packets, written nowhere. Its own ring, as large as the agent's default.
tcpdump -i lo -n -s 0 -B 8192 -w /dev/null "tcp port $QM_DB_PORT" 2>"$qm_work/tcpdump.log" &
tcpdump_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$qm_work/tcpdump.log" 2>/dev/null && break; sleep 0.1; done

qm_com_counters >"$qm_work/before"
qm_note "sysbench oltp_read_write, $threads threads, no rate limit, ${seconds}s in $rounds round(s)"
perf_pid=
if [ -n "${QM_PROFILE:-}" ]; then
  perf record -q ${QM_PROFILE_CALLGRAPH:--g} -o "$QM_PROFILE" -p "$qm_agent_pid" 2>/dev/null &
  perf_pid=$!
fi
scraper_pid=
if [ "$web" = scraped ]; then
  (n=0; while sleep 1; do
     curl -s -o /dev/null "http://127.0.0.1:$web_port/metrics" && n=$((n + 1)) && echo "$n" >"$qm_work/scrapes"
   done) &
  scraper_pid=$!
fi
agent_total=0
db_total=0
wakeups0=$(qm_wakeups "$qm_agent_pid")
: >"$qm_work/rounds"
for round in $(seq 1 "$rounds"); do
  agent0=$(qm_cpu_ticks "$qm_agent_pid")
  dump0=$(qm_cpu_ticks "$tcpdump_pid")
  db0=$(qm_cpu_ticks "$mysqld_pid")
  "${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
    --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode=disable \
    --threads="$threads" --time="$((seconds / rounds))" --rate=0 --report-interval=0 run >"$qm_work/sysbench.$round.log"
  sleep 1  # the round's last packets reach both captures
  agent1=$(qm_cpu_ticks "$qm_agent_pid")
  dump1=$(qm_cpu_ticks "$tcpdump_pid")
  db1=$(qm_cpu_ticks "$mysqld_pid")
  agent_total=$((agent_total + agent1 - agent0))
  db_total=$((db_total + db1 - db0))
  # agent % of mysqld, tcpdump % of mysqld, agent / tcpdump
  awk -v a=$((agent1 - agent0)) -v t=$((dump1 - dump0)) -v d=$((db1 - db0)) \
    'BEGIN {printf "%.2f %.2f %.2f\n", 100 * a / d, 100 * t / d, (t > 0 ? a / t : 999)}' >>"$qm_work/rounds"
  qm_note "round $round: agent, tcpdump % of mysqld, ratio: $(tail -1 "$qm_work/rounds")"
done
cat "$qm_work"/sysbench.*.log >"$qm_work/sysbench.log"
wakeups=$(( $(qm_wakeups "$qm_agent_pid") - wakeups0 ))
thread_names=$(cat /proc/"$qm_agent_pid"/task/*/comm | sort | uniq -c | awk '{printf "%s%s x%d", (NR > 1 ? ", " : ""), $2, $1}')
sleep 1  # the last responses reach the agent's decoders
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
if [ -n "$scraper_pid" ]; then kill "$scraper_pid"; wait "$scraper_pid" 2>/dev/null || true; fi
threads_agent=$(qm_status "$qm_agent_pid" Threads)
hwm=$(qm_status "$qm_agent_pid" VmHWM)
qm_com_counters >"$qm_work/after"
qm_stop_agent
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" 2>/dev/null || true
tcpdump_pid=
dump_dropped=$(awk '/dropped by kernel/ {print $1}' "$qm_work/tcpdump.log")
qm_agent_figures >"$qm_work/figures"
qm_note "agent figures: $(tr '\n' ' ' <"$qm_work/figures")"

tps=$(awk '/transactions:/ {gsub(/\(/, "", $3); s += $3; n++} END {printf "%.2f", s / n}' "$qm_work/sysbench.log")
qps=$(awk '/queries:/ && /per sec/ {gsub(/\(/, "", $3); s += $3; n++} END {printf "%.2f", s / n}' "$qm_work/sysbench.log")
received=$(awk '$1 == "libpcap.received" {print $2}' "$qm_work/figures")
dropped=$(awk '$1 == "libpcap.dropped" {print $2}' "$qm_work/figures")
ifdropped=$(awk '$1 == "libpcap.ifdropped" {print $2}' "$qm_work/figures")
# column COL of the rounds file: "median (min to max)"
spread() { sort -n -k"$1","$1" "$qm_work/rounds" | awk -v c="$1" '{v[NR] = $c} END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  if (NR > 1) printf "%.2f (%.2f to %.2f)", m, v[1], v[NR]; else printf "%.2f", m}'; }
median() { spread "$1" | awk '{print $1}'; }
ratio=$(median 1)
tick=$(qm_clock_tick)
qm_note "agent CPU $((agent_total * 1000 / tick)) ms, mysqld CPU $((db_total * 1000 / tick)) ms"
mismatch=0
qm_compare_counts "$qm_work/before" "$qm_work/after" "$qm_work/figures" \
  select insert update delete begin commit >"$qm_work/compare" || mismatch=1
while read -r verb ev com; do qm_note "  $verb: agent events $ev, server Com_$verb delta $com"; done <"$qm_work/compare"
total=$(awk '{n += $3} END {print n + 0}' "$qm_work/compare")

qm_row "live.$mode.sysbench_qps" "$qps" "-" "-"
qm_row "live.$mode.sysbench_tps" "$tps" "-" "-"
qm_row "live.$mode.packets_received" "$received" "-" "-"
qm_row "live.$mode.kernel_drops" "$((dropped + ifdropped))" "0" "$(qm_met $([ "$received" -gt 0 ] && [ "$dropped" = 0 ] && [ "$ifdropped" = 0 ] && echo 1))"
qm_row "live.$mode.tcpdump_kernel_drops" "${dump_dropped:-?}" "0" "$(qm_met $([ "${dump_dropped:-1}" = 0 ] && echo 1))"
qm_row "live.$mode.agent_cpu_pct_of_mysqld" "$(spread 1)" "<=10" "$(qm_met "$(awk -v r="$ratio" 'BEGIN {print (r <= 10) ? 1 : 0}')")"
qm_row "live.$mode.tcpdump_cpu_pct_of_mysqld" "$(spread 2)" "-" "-"
qm_row "live.$mode.agent_vs_tcpdump_cpu" "$(spread 3)" "<=2.5" "$(qm_met "$(awk -v r="$(median 3)" 'BEGIN {print (r <= 2.5) ? 1 : 0}')")"
qm_row "live.$mode.statements_vs_com_deltas" "$total statements, $([ $mismatch = 0 ] && echo equal || echo differ)" \
  "equal" "$(qm_met $([ $mismatch = 0 ] && [ "$total" -gt 0 ] && echo 1))"
qm_row "live.$mode.agent_threads" "$threads_agent" "<=8" "$(qm_met $([ "$threads_agent" -le 8 ] && echo 1))"
qm_row "live.$mode.agent_thread_names" "$thread_names" "-" "-"
qm_row "live.$mode.agent_wakeups_per_s" "$((wakeups / seconds))" "-" "-"
qm_row "live.$mode.metrics_endpoint" "$web$([ "$web" = scraped ] && echo ", $(cat "$qm_work/scrapes" 2>/dev/null || echo 0) scrapes")" "-" "-"
qm_row "live.$mode.agent_peak_rss_kb" "$hwm" "-" "-"

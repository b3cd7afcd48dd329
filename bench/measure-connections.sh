#!/usr/bin/env bash
# Many concurrent connections: tools/conn-load opens CONNECTIONS client connections to a throwaway MariaDB
# on 127.0.0.1, keeps them all open and sends statements slowly across them, while the agent captures on lo
# (asynchronous mode by default). Measures the agent's threads (/proc/PID/status), its resident size
# before the connections and at its peak, the resident size per 1,000 connections, and whether the agent's
# SELECT events equal the server's Com_select delta.
#   bench/measure-connections.sh [CONNECTIONS=8000] [SECONDS=60] [RATE=1000] [CAPTURE_MODE=async]
# RATE is statements per second over all connections. Needs root, the MariaDB client library (conn-load is
# built with the tools) and a built agent (QM_BUILD, default build/). Progress on stderr; on stdout one row
# per figure: figure<TAB>value<TAB>goal<TAB>met.
set -euo pipefail
. "$(dirname "$0")/lib-measure.sh"
conns=${1:-8000}
seconds=${2:-60}
rate=${3:-1000}
mode=${4:-async}
qm_measure_setup
client=$QM_BUILD/tools/conn-load
if [ ! -x "$client" ]; then
  qm_note "no $client (build it: ninja -C $QM_BUILD conn-load; needs libmariadb-dev)"
  exit 2
fi
# One descriptor per connection in the client and in the server, plus their own.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((conns + 200)) ]; then
  qm_note "open-file limit $(ulimit -n) is below $((conns + 200)); raise it (ulimit -Hn)"
  exit 2
fi

# A pool of server threads keeps mysqld's own memory small with thousands of idle connections.
QM_DB_EXTRA_ARGS=(--max-connections=$((conns + 100)) --thread-handling=pool-of-threads
  "--open-files-limit=$(ulimit -n)" --table-open-cache=400)
qm_mariadb_start "$qm_work/db"

qm_start_listener $((seconds + 600))
qm_start_agent "-capture-mode=$mode" "-max-conn=$((conns + 100))"
rss0=$(qm_status "$qm_agent_pid" VmRSS)
threads0=$(qm_status "$qm_agent_pid" Threads)
qm_note "agent before the connections: RSS ${rss0} kB, $threads0 threads"

qm_com_counters >"$qm_work/before"
"$client" 127.0.0.1 "$QM_DB_PORT" app "$QM_TEST_APP_PASSWORD" "$conns" "$seconds" "$rate" "$qm_work/ready" \
  >"$qm_work/client.out" &
client_pid=$!
peak_threads=$threads0
peak_rss=$rss0
open_rss=
while kill -0 "$client_pid" 2>/dev/null; do
  t=$(qm_status "$qm_agent_pid" Threads)
  r=$(qm_status "$qm_agent_pid" VmRSS)
  [ "$t" -gt "$peak_threads" ] && peak_threads=$t
  [ "$r" -gt "$peak_rss" ] && peak_rss=$r
  if [ -z "$open_rss" ] && [ -e "$qm_work/ready" ]; then
    open_rss=$r
    qm_note "all connections open: agent RSS ${r} kB, $t threads"
  fi
  sleep 1
done
wait "$client_pid"
sleep 2  # the last responses reach the agent's decoders
qm_com_counters >"$qm_work/after"
hwm=$(qm_status "$qm_agent_pid" VmHWM)
qm_stop_agent
qm_agent_figures >"$qm_work/figures"
cat "$qm_work/client.out" >&2
connected=$(awk '$1 == "connected" {print $2}' "$qm_work/client.out")
statements=$(awk '$1 == "statements" {print $2}' "$qm_work/client.out")
mismatch=0
qm_compare_counts "$qm_work/before" "$qm_work/after" "$qm_work/figures" select >"$qm_work/compare" || mismatch=1
read -r _ events com <"$qm_work/compare"
qm_note "SELECT: agent events $events, server Com_select delta $com, client statements $statements"
dropped=$(awk '$1 == "libpcap.dropped" {print $2}' "$qm_work/figures")
per1000=$(awk -v p="$hwm" -v b="$rss0" -v n="$connected" 'BEGIN {printf "%.0f", (n > 0 ? (p - b) * 1000 / n : 0)}')
# Threads beyond the ones the agent has without connections: the workers, never one per connection.
extra=$((peak_threads - threads0))

qm_row "connections.$mode.open" "$connected" "$conns" "$(qm_met $([ "$connected" = "$conns" ] && echo 1))"
qm_row "connections.$mode.agent_threads_idle" "$threads0" "-" "-"
qm_row "connections.$mode.agent_threads_peak" "$peak_threads" "<= idle + $(nproc) workers" \
  "$(qm_met $([ "$extra" -le "$(nproc)" ] && echo 1))"
qm_row "connections.$mode.agent_rss_before_kb" "$rss0" "-" "-"
qm_row "connections.$mode.agent_rss_all_open_kb" "${open_rss:--}" "-" "-"
qm_row "connections.$mode.agent_peak_rss_kb" "$hwm" "-" "-"
qm_row "connections.$mode.agent_rss_per_1000_conns_kb" "$per1000" "-" "-"
qm_row "connections.$mode.kernel_drops" "$dropped" "0" "$(qm_met $([ "$dropped" = 0 ] && echo 1))"
qm_row "connections.$mode.select_events_vs_com_select" "$events/$com" "equal" \
  "$(qm_met $([ $mismatch = 0 ] && [ "$com" -gt 0 ] && echo 1))"

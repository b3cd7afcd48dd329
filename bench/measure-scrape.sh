#!/usr/bin/env bash
# What a scrape of the metrics endpoint costs the agent while it captures a loaded server. One agent with its
# endpoint captures live on lo while sysbench (text protocol, no rate limit) runs against a throwaway MariaDB
# on 127.0.0.1 for the whole measurement. The run is cut into phases of PHASE seconds, in pairs: in one phase
# of a pair /metrics is fetched once a second (as Prometheus does, asking for OpenMetrics), in the other it is
# not; the order within a pair alternates, and there are PAIRS pairs. At each phase boundary the script reads
#   - the CPU time of each of the agent's threads in nanoseconds (/proc/PID/task/TID/schedstat), so that the
#     endpoint's own thread (libmicrohttpd's "MHD-single") is measured directly, whatever the clock tick;
#   - the CPU time of the agent and of mysqld as wholes (user + system, /proc/PID/stat).
# Result rows (figure, value, goal, met; tab-separated) on stdout, per phase detail on stderr:
#   - the endpoint thread's CPU time per scrape (the median of the scraped phases), and what a scrape every
#     second costs in points of mysqld's CPU time (that time per second against mysqld's CPU per second):
#     the precise figure of the goal "< 0.5 points";
#   - the agent's CPU share of mysqld's in scraped and in quiet phases and their difference, and the
#     difference of the agent's CPU time alone against mysqld's mean, the medians of the pairs (the whole
#     process: it also holds what scrapes cost elsewhere, and the noise of a busy machine and of the
#     traffic, which the spread of the pairs shows).
#   bench/measure-scrape.sh [PHASE=10] [PAIRS=4] [THREADS=8]
# Needs root (capture on lo), sysbench and a built agent (QM_BUILD, default build/).
set -euo pipefail
. "$(dirname "$0")/lib-measure.sh"
phase=${1:-10}
pairs=${2:-4}
threads=${3:-8}
qm_measure_setup sysbench
sbpid=
stop_sysbench() {
  if [ -n "$sbpid" ]; then kill "$sbpid" 2>/dev/null || true; wait "$sbpid" 2>/dev/null || true; fi
  sbpid=
}
trap 'stop_sysbench; qm_measure_cleanup' EXIT

qm_mariadb_start "$qm_work/db"
qm_mariadb_root -e "CREATE DATABASE sbtest"
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-db=sbtest --tables=4 --table-size=10000)
"${sb[@]}" --mysql-socket="$QM_DB_SOCKET" --mysql-user=root prepare >/dev/null
qm_start_listener $((2 * pairs * phase + 180))
web_port=$(qm_free_port)
qm_start_agent -capture-mode=async "-web-listen-address=127.0.0.1:$web_port"

warmup=5
total=$((warmup + 2 * pairs * phase + 5))
qm_note "sysbench oltp_read_write, $threads threads, no rate limit, ${total}s; $pairs pairs of ${phase}s phases"
"${sb[@]}" --mysql-host=127.0.0.1 --mysql-port="$QM_DB_PORT" --mysql-user=app \
  --mysql-password="$QM_TEST_APP_PASSWORD" --mysql-ssl=off --db-ps-mode=disable \
  --threads="$threads" --time="$total" --rate=0 --report-interval=0 run >"$qm_work/sysbench.log" 2>&1 &
sbpid=$!

python3 - "$qm_agent_pid" "$QM_DB_PID" "$web_port" "$phase" "$pairs" "$warmup" <<'PY'
import glob, os, statistics, sys, time, urllib.request

agent, mysqld, port, phase, pairs, warmup = sys.argv[1], sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7])
tick = os.sysconf("SC_CLK_TCK")
url = "http://127.0.0.1:%s/metrics" % port
accept = "application/openmetrics-text;version=1.0.0;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"


def note(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr)


def process_ns(pid):
    f = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) * 1e9 / tick


def threads_ns(pid):
    out = {}
    for task in glob.glob("/proc/%s/task/*" % pid):
        try:
            name = open(task + "/comm").read().strip()
            out[(os.path.basename(task), name)] = int(open(task + "/schedstat").read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return out


def sample():
    return {"t": time.monotonic(), "agent": process_ns(agent), "mysqld": process_ns(mysqld),
            "threads": threads_ns(agent)}


def web_ns(s):
    return sum(ns for (tid, name), ns in s["threads"].items() if name.startswith("MHD"))


def run_phase(scraped):
    before = sample()
    end = before["t"] + phase
    scrapes, page = 0, 0
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        if scraped:
            t0 = time.monotonic()
            req = urllib.request.Request(url, headers={"Accept": accept})
            page = len(urllib.request.urlopen(req, timeout=5).read())
            scrapes += 1
            time.sleep(max(0.0, min(1.0 - (time.monotonic() - t0), end - time.monotonic())))
        else:
            time.sleep(min(1.0, left))
    after = sample()
    secs = after["t"] - before["t"]
    d = {k: after[k] - before[k] for k in ("agent", "mysqld")}
    web = web_ns(after) - web_ns(before)
    per_thread = {}
    for key, ns in after["threads"].items():
        per_thread["%s/%s" % (key[1], key[0])] = ns - before["threads"].get(key, 0)
    return {"scraped": scraped, "secs": secs, "scrapes": scrapes, "page": page, "agent": d["agent"],
            "mysqld": d["mysqld"], "web": web, "share": 100 * d["agent"] / d["mysqld"], "threads": per_thread}


time.sleep(warmup)
results = []
for p in range(pairs):
    order = (True, False) if p % 2 == 0 else (False, True)
    pair = {}
    for scraped in order:
        r = run_phase(scraped)
        pair[scraped] = r
        busiest = sorted(r["threads"].items(), key=lambda kv: -kv[1])[:4]
        note("pair %d, %s: %.1f s, %d scrapes (%d bytes), agent %.0f ms, mysqld %.0f ms, share %.2f %%, "
             "endpoint thread %.2f ms; threads: %s" % (
                 p + 1, "scraped" if scraped else "quiet  ", r["secs"], r["scrapes"], r["page"], r["agent"] / 1e6,
                 r["mysqld"] / 1e6, r["share"], r["web"] / 1e6,
                 ", ".join("%s %.0f ms" % (n, ns / 1e6) for n, ns in busiest)))
    results.append(pair)

per_scrape = statistics.median(r[True]["web"] / max(1, r[True]["scrapes"]) for r in results)
quiet_web = statistics.median(r[False]["web"] / r[False]["secs"] for r in results)
mysqld_per_s = statistics.median(r[b]["mysqld"] / r[b]["secs"] for r in results for b in (True, False))
points = 100 * (per_scrape - quiet_web) / mysqld_per_s  # one scrape a second
diffs = [r[True]["share"] - r[False]["share"] for r in results]
# The agent's own CPU time per second, scraped minus quiet, in points of mysqld's: free of mysqld's own
# swings, but not of the traffic's (the agent's work follows the statements it decodes).
agent_diffs = [100 * (r[True]["agent"] / r[True]["secs"] - r[False]["agent"] / r[False]["secs"]) / mysqld_per_s
               for r in results]
row = lambda *f: print("\t".join(str(x) for x in f))
row("scrape.endpoint_thread_cpu_per_scrape", "%.3f ms (page %d bytes; quiet: %.3f ms/s)" % (
    per_scrape / 1e6, results[-1][True]["page"], quiet_web / 1e6), "-", "-")
row("scrape.mysqld_cpu_per_second", "%.0f ms" % (mysqld_per_s / 1e6), "-", "-")
row("scrape.endpoint_points_of_mysqld", "%.3f" % points, "< 0.5", "yes" if points < 0.5 else "no")
row("scrape.agent_share_scraped_pct", "%.2f" % statistics.median(r[True]["share"] for r in results), "-", "-")
row("scrape.agent_share_quiet_pct", "%.2f" % statistics.median(r[False]["share"] for r in results), "-", "-")
row("scrape.agent_share_difference_points", "%.2f (pairs: %s)" % (
    statistics.median(diffs), ", ".join("%+.2f" % d for d in diffs)), "< 0.5", "yes" if statistics.median(diffs) < 0.5 else "no")
row("scrape.agent_cpu_difference_points", "%.2f (pairs: %s)" % (
    statistics.median(agent_diffs), ", ".join("%+.2f" % d for d in agent_diffs)), "< 0.5",
    "yes" if statistics.median(agent_diffs) < 0.5 else "no")
PY
stop_sysbench
qm_stop_agent

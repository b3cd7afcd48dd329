#!/usr/bin/env python3
"""A fleet of two: two throwaway MariaDB servers on two ports, each watched live on lo by its own agent
(standalone, its own metrics endpoint), both scraped by one Prometheus server every second, under sysbench
load on both at once.

Summing the two hosts' histograms, sum by (digest, le), gives the fleet's histogram: per verb, its count's
increase equals the sum of both servers' Com_* deltas; the families of the same statements carry the same
digest on both hosts, so they add up into one fleet-wide series each, whose 0.99 quantile answers.

Usage: prometheus_fleet.py QM_MYSQL_QUERY SOURCE_DIR
Exit status 77 (skipped) when not root (no capture on lo), or mariadb, sysbench or prometheus are missing.
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_peers  # noqa: E402
from agent_live_e2e import Agent, Db, sysbench  # noqa: E402
from prometheus_live import QUIET, TEXT_VERBS, Prometheus, check, failures, fetch, increase  # noqa: E402

PHASE_SECONDS = 15


def fleet_counts(prom, at):
    """Per verb, the fleet histogram's count: the hosts' buckets summed by digest and le, then by verb."""
    out = {}
    for m, v in prom.query('sum by (digest, verb, le) (qm_mysql_statement_duration_seconds_bucket{le="+Inf"})', at):
        out[m.get("verb", "")] = out.get(m.get("verb", ""), 0) + v
    return out


def main():
    agent_bin, src = sys.argv[1:3]
    if os.geteuid() != 0:
        print("needs root to capture on lo; skipped")
        return 77
    for tool in ("mariadbd", "mariadb", "sysbench", "prometheus"):
        if not shutil.which(tool):
            print(f"{tool} not found; skipped")
            return 77
    with tempfile.TemporaryDirectory() as tmp:
        dbs, procs = [], []
        try:
            for i in (1, 2):
                os.makedirs(os.path.join(tmp, f"host{i}"))
                dbs.append(Db(src, os.path.join(tmp, f"host{i}")))
            return run(agent_bin, tmp, dbs, procs)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            for db in dbs:
                db.stop()


def run(agent_bin, tmp, dbs, procs):
    agents, targets = [], []
    for i, db in enumerate(dbs, 1):
        db.root("CREATE DATABASE sbtest")
        subprocess.run(["sysbench", "oltp_read_write", "--db-driver=mysql", "--mysql-db=sbtest", "--tables=2",
                        "--table-size=500", f"--mysql-socket={db.socket}", "--mysql-user=root", "prepare"],
                       capture_output=True, check=True, timeout=120)
        web = f"127.0.0.1:{agent_peers.free_port()}"
        targets.append(web)
        agent = Agent([agent_bin, f"-host-id={20 + i}", f"-binding=127.0.0.1:{db.port}", "-capture-device=lo",
                       "-capture-buflen=67108864", f"-web-listen-address={web}", f"-run-dir={tmp}/run",
                       f"-lock-dir={tmp}/lock", "-log-type=stderr"], dict(os.environ))
        procs.append(agent.proc)
        agents.append(agent)
        if not agent.wait_log("sniffer agent for device", 30):
            return check(False, f"agent {i} started its sniffer: {agent.log()[-3000:]}") and 1
    prom = Prometheus(tmp, "', '".join(targets), procs)
    if not check(prom.wait_up(), "Prometheus scrapes the agents"):
        print(open(prom.log).read()[-3000:])
        return 1
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(prom.query('up{job="qm"} == 1')) < 2:
        time.sleep(0.5)

    # probe each host until its endpoint counts a statement
    for i, (db, web) in enumerate(zip(dbs, targets), 1):
        seen = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not seen:
            db.app("SELECT 1")
            time.sleep(1)
            seen = b'verb="select"' in fetch(f"http://{web}/metrics")[2]
        if not check(seen, f"probe: agent {i} counts statements captured on lo"):
            return 1

    time.sleep(QUIET)
    before = [db.counters() for db in dbs]
    t0 = time.time()
    loads = [threading.Thread(target=sysbench, args=(db, "disable", PHASE_SECONDS,
                                                     os.path.join(tmp, f"sysbench-{i}.log")))
             for i, db in enumerate(dbs, 1)]
    for t in loads:
        t.start()
    for t in loads:
        t.join()
    time.sleep(QUIET)
    after = [db.counters() for db in dbs]
    t1 = time.time()

    deltas = [increase(b, a) for b, a in zip(before, after)]
    got = increase(fleet_counts(prom, t0), fleet_counts(prom, t1))
    for verb in TEXT_VERBS:
        want = sum(d.get(verb, 0) for d in deltas)
        n = int(round(got.get(verb, 0)))
        check(n == want and all(d.get(verb, 0) > 0 for d in deltas),
              f"fleet: {verb:7} sum by (digest, le) {n:6}  Com_{verb} deltas {' + '.join(str(d.get(verb, 0)) for d in deltas)}")

    window = f"{int(t1 - t0) + 1}s"
    shared = prom.query(f"count by (digest) (sum by (digest, instance) "
                        f"(increase(qm_mysql_statement_duration_seconds_count[{window}])) > 0) == 2", t1)
    check(len(shared) >= 10, f"fleet: {len(shared)} families ran on both hosts under the same digest")
    p99 = prom.query(f"histogram_quantile(0.99, sum by (digest, le) "
                     f"(rate(qm_mysql_statement_duration_seconds_bucket[{window}])))", t1)
    answered = {m["digest"] for m, v in p99 if not math.isnan(v) and 0 < v <= 10}
    missing = {m["digest"] for m, _ in shared} - answered
    check(not missing, f"fleet: histogram_quantile(0.99) answers for every shared family {sorted(missing)[:3]}")
    for i, agent in enumerate(agents, 1):
        check(agent.proc.poll() is None, f"agent {i} still runs")
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

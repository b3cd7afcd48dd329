#!/usr/bin/env python3
"""The agent's metrics endpoint scraped by a real Prometheus server while the agent captures live on lo.

Peers, all on 127.0.0.1 or in a temporary folder and bounded in time: a throwaway MariaDB (tools/lib/mariadb.sh)
under sysbench load, and Debian's Prometheus server scraping the agent every second.

Runs the agent standalone (an endpoint, no API token: no API, no aggregator), or with --with-api beside
the HTTPS API stand-in (tools/test-api) and a UDP listener standing in for the aggregator. Phases,
separated by quiet gaps in which the server scrapes what the agent counted:
  probe     a client statement until the endpoint shows it: the agent's capture is running;
  text      sysbench oltp_read_write over the text protocol: per verb, the increase of
            qm_mysql_statement_duration_seconds_count that Prometheus stored equals the server's Com_* delta;
  prepared  sysbench with server-side prepared statements: the execute, prepare and close families' increases
            equal Com_stmt_execute, Com_stmt_prepare and Com_stmt_close.
Also: histogram_quantile(0.99, ...) gives an answer for every family that ran in the load; promtool check
metrics reports nothing on a live scrape; the endpoint answers 404 beside /metrics. Standalone, the agent
logged no warning (nothing about an API or aggregator it was not given); with the API, the stand-in got its
check-ins and digests and the listener its datagrams, as without the endpoint.

Usage: prometheus_live.py QM_MYSQL_QUERY SOURCE_DIR [--with-api]
Exit status 77 (skipped) when not root (no capture on lo), or mariadb, sysbench or prometheus are missing.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_peers  # noqa: E402
from agent_live_e2e import Agent, Db, sysbench  # noqa: E402

HOST_ID = 9
PHASE_SECONDS = 20
QUIET = 3.5  # seconds without statements before a reading: more than two scrapes
CLASSIC_BOUNDS = (0.0001, 0.0002, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10)
TEXT_VERBS = ("select", "insert", "update", "delete", "begin", "commit")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def fetch(url, accept=None, timeout=5):
    req = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, "", b""


class Prometheus:
    def __init__(self, tmp, target, procs, name="prometheus", native=False):
        """With native, the server has native histograms on: it asks for the protobuf format."""
        self.port = agent_peers.free_port()
        cfg = os.path.join(tmp, f"{name}.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: qm\n    static_configs:\n"
                    f"      - targets: ['{target}']\n")
        self.log = os.path.join(tmp, f"{name}.log")
        self.proc = subprocess.Popen(["prometheus", f"--config.file={cfg}",
                                      f"--storage.tsdb.path={os.path.join(tmp, name + '-tsdb')}",
                                      f"--web.listen-address=127.0.0.1:{self.port}"]
                                     + (["--enable-feature=native-histograms"] if native else []),
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        procs.append(self.proc)

    def query(self, expr, at=None):
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode(params)
        _, _, body = fetch(url, timeout=10)
        out = json.loads(body)
        if out.get("status") != "success":
            raise RuntimeError(f"query {expr}: {out}")
        return [(r["metric"], float(r["value"][1])) for r in out["data"]["result"]]

    def wait_up(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                if any(v == 1 for _, v in self.query('up{job="qm"}')):
                    return True
            except (OSError, RuntimeError, ValueError):
                pass
            time.sleep(0.5)
        return False


def counts_by(prom, at, by, native=False):
    """Statements per label set at time `at`, as the server stored them (the last scrape before `at`)."""
    expr = (f"histogram_count(sum by ({','.join(by)}) (qm_mysql_statement_duration_seconds))" if native
            else f"sum by ({','.join(by)}) (qm_mysql_statement_duration_seconds_count)")
    return {tuple(m.get(k, "") for k in by): v for m, v in prom.query(expr, at)}


def increase(before, after):
    return {k: after[k] - before.get(k, 0) for k in after}


def quiet_reading(db):
    time.sleep(QUIET)
    return db.counters(), time.time()


def main():
    agent_bin, src = sys.argv[1:3]
    with_api = "--with-api" in sys.argv[3:]
    if os.geteuid() != 0:
        print("needs root to capture on lo; skipped")
        return 77
    for tool in ("mariadbd", "mariadb", "sysbench", "prometheus"):
        if not shutil.which(tool):
            print(f"{tool} not found; skipped")
            return 77
    with tempfile.TemporaryDirectory() as tmp:
        db = Db(src, tmp)
        procs = []
        try:
            return run(agent_bin, src, tmp, db, procs, with_api)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            db.stop()


def start_api_peers(src, tmp, procs):
    """The HTTPS API stand-in with a throwaway CA and the UDP aggregator stand-in: agent options, environment."""
    api_py = os.path.join(src, "tools", "test-api", "test_api.py")
    listener_py = os.path.join(src, "tools", "udp-listener", "udp_listener.py")
    lproc, udp_port, out_dir = agent_peers.run_listener(listener_py, tmp, "udp", idle=60, max_seconds=280)
    procs.append(lproc)
    certs = os.path.join(tmp, "certs")
    subprocess.run([sys.executable, api_py, "certs", "--out", certs], check=True, timeout=60)
    api_log, port_file = os.path.join(tmp, "api.jsonl"), os.path.join(tmp, "api.port")
    aproc = subprocess.Popen([sys.executable, api_py, "serve", "--cert", os.path.join(certs, "server.pem"), "--key",
                              os.path.join(certs, "server.key"), "--port-file", port_file, "--log", api_log,
                              "--max-seconds", "280"])
    procs.append(aproc)
    if not agent_peers.wait_for_file(port_file, aproc):
        raise RuntimeError("the test API did not start")
    api_port = open(port_file).read().strip()
    args = ["-api-token=test-token", f"-api-uri=https://127.0.0.1:{api_port}/api", f"-aggr-uri=127.0.0.1:{udp_port}"]
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
    return args, env, api_log, out_dir


def run(agent_bin, src, tmp, db, procs, with_api):
    db.root("CREATE DATABASE sbtest")
    subprocess.run(["sysbench", "oltp_read_write", "--db-driver=mysql", "--mysql-db=sbtest", "--tables=2",
                    "--table-size=500", f"--mysql-socket={db.socket}", "--mysql-user=root", "prepare"],
                   capture_output=True, check=True, timeout=120)
    web_port = agent_peers.free_port()
    web = f"127.0.0.1:{web_port}"
    api_args, env, api_log, udp_dir = start_api_peers(src, tmp, procs) if with_api else ([], dict(os.environ), None, None)
    agent = Agent([agent_bin, f"-host-id={HOST_ID}", f"-binding=127.0.0.1:{db.port}", "-capture-device=lo",
                   "-capture-buflen=67108864", f"-web-listen-address={web}", f"-run-dir={tmp}/run",
                   f"-lock-dir={tmp}/lock", "-log-type=stderr"] + api_args, env)
    procs.append(agent.proc)
    if not agent.wait_log("sniffer agent for device", 30):
        return check(False, f"the agent started its sniffer: {agent.log()[-3000:]}") and 1
    prom = Prometheus(tmp, web, procs)
    native = Prometheus(tmp, web, procs, "native", native=True)
    for server, what in ((prom, "text formats"), (native, "protobuf with native histograms")):
        if not check(server.wait_up(), f"Prometheus scrapes the agent ({what})"):
            print(open(server.log).read()[-3000:])
            return 1

    # probe: until the endpoint counts a statement, the capture may not run yet.
    deadline = time.monotonic() + 30
    seen = False
    while time.monotonic() < deadline and not seen:
        db.app("SELECT 1")
        time.sleep(1)
        _, _, page = fetch(f"http://{web}/metrics")
        seen = b'verb="select"' in page
    if not check(seen, "probe: the endpoint counts statements captured on lo"):
        return 1

    # text protocol
    com0, t0 = quiet_reading(db)
    sysbench(db, "disable", PHASE_SECONDS, os.path.join(tmp, "sysbench-text.log"))
    com1, t1 = quiet_reading(db)
    d = increase(com0, com1)
    for server, kind in ((prom, "classic"), (native, "native")):
        got = increase(counts_by(server, t0, ["verb"], server is native), counts_by(server, t1, ["verb"], server is native))
        for verb in TEXT_VERBS:
            n = int(round(got.get((verb,), 0)))
            check(n == d.get(verb, 0) and n > 0,
                  f"text ({kind}): {verb:7} Prometheus {n:6}  Com_{verb} delta {d.get(verb, 0)}")

    # prepared statements
    sysbench(db, "auto", PHASE_SECONDS, os.path.join(tmp, "sysbench-ps.log"))
    com2, t2 = quiet_reading(db)
    d = increase(com1, com2)
    for server, kind in ((prom, "classic"), (native, "native")):
        got = increase(counts_by(server, t1, ["action"], server is native),
                       counts_by(server, t2, ["action"], server is native))
        for action, com in (("execute", "stmt_execute"), ("prepare", "stmt_prepare"), ("close", "stmt_close")):
            n = int(round(got.get((action,), 0)))
            check(n == d.get(com, 0) and n > 0,
                  f"prepared ({kind}): {action:7} Prometheus {n:6}  Com_{com} delta {d.get(com, 0)}")

    # The 0.99 quantile of every family that ran during the load.
    window = f"{int(t2 - t0) + 1}s"
    ran = {(m["digest"], m["action"]) for m, v in prom.query(
        f"sum by (digest, action) (increase(qm_mysql_statement_duration_seconds_count[{window}]))", t2) if v > 0}
    p99 = {(m["digest"], m["action"]): v for m, v in prom.query(
        f"histogram_quantile(0.99, sum by (digest, action, le) "
        f"(rate(qm_mysql_statement_duration_seconds_bucket[{window}])))", t2)}
    answered = {k for k, v in p99.items() if not math.isnan(v) and 0 < v <= 10}
    check(len(ran) >= 10 and ran <= answered,
          f"histogram_quantile(0.99) answers for every family that ran ({len(ran)} families, "
          f"without an answer: {sorted(ran - answered)[:5]})")
    p99n = {(m["digest"], m["action"]): v for m, v in native.query(
        f"histogram_quantile(0.99, sum by (digest, action) (rate(qm_mysql_statement_duration_seconds[{window}])))",
        t2)}
    answered_n = {k for k, v in p99n.items() if not math.isnan(v) and 0 < v <= 10}
    check(ran <= answered_n, f"native: histogram_quantile(0.99) answers for every family "
          f"(without an answer: {sorted(ran - answered_n)[:5]})")
    # The two kinds of bucket tell the same story: the native quantile lies in the classic bucket that holds
    # the classic one, or in a neighbour of it. The two servers scrape at their own instants, so their windows
    # hold slightly different counts, and a quantile near a classic bound may cross it; an error of scale
    # (seconds for milliseconds, a bucket scheme read wrongly) lands several buckets away.
    def classic_neighbourhood(v):
        bounds = (0,) + CLASSIC_BOUNDS + (math.inf,)
        i = next(i for i in range(1, len(bounds)) if v <= bounds[i])
        return bounds[max(i - 2, 0)], bounds[min(i + 1, len(bounds) - 1)]
    far = [(k, p99[k], p99n[k]) for k in ran if k in p99 and k in p99n
           and not (classic_neighbourhood(p99[k])[0] <= p99n[k] <= classic_neighbourhood(p99[k])[1])]
    check(not far, f"native and classic 0.99 quantiles fall in the same or neighbouring classic buckets {far[:3]}")

    # The page as served: the exposition checker reports nothing; nothing beside / and /metrics.
    _, ctype, page = fetch(f"http://{web}/metrics")
    check(ctype.startswith("text/plain; version=0.0.4"), f"plain text by default ({ctype})")
    if shutil.which("promtool"):
        r = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, timeout=60)
        check(r.returncode == 0 and not r.stdout and not r.stderr,
              f"promtool check metrics on a live scrape: {(r.stdout + r.stderr).decode()[:500]}")
    _, ctype, om = fetch(f"http://{web}/metrics", "application/openmetrics-text;version=1.0.0")
    check(ctype.startswith("application/openmetrics-text") and om.endswith(b"# EOF\n"), "OpenMetrics on request")
    check(fetch(f"http://{web}/debug")[0] == 404, "other paths: 404")

    if with_api:
        requests = [json.loads(line) for line in open(api_log) if line.strip()] if os.path.exists(api_log) else []
        paths = [r.get("path", "") for r in requests]
        check(any("checkin" in p for p in paths) and any("quer" in p for p in paths),
              f"with the API: check-ins and digests reached the stand-in ({sorted(set(paths))[:8]})")
        check(agent_peers.datagram_count(udp_dir) > 0, "with the API: the aggregator stand-in got datagrams")
    else:
        warnings = [line for line in agent.log().splitlines() if "[WARN]" in line or "[ERROR]" in line]
        check(not warnings, f"standalone: no warnings in the agent's log {warnings[:3]}")
    check(agent.proc.poll() is None, "the agent still runs")
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The agent program live on the loopback device, with all its peers, under sysbench load.

Peers, all on 127.0.0.1 or in a temporary folder and all bounded in time: a throwaway MariaDB, the UDP
listener standing in for the aggregator, the HTTPS test API (the agent trusts its throwaway CA through
SSL_CERT_FILE, verification stays on), and the Go sibling peer (tools/gob-peer serve) on the sibling's Unix
socket. tcpdump records the server's port beside the agent, as an independent copy of the same traffic.

Phases, separated by quiet gaps in which the agent delivers what it counted, so that the listener's
datagrams can be cut between phases:
  probe      a client statement until the listener reports it: the agent's capture is running;
  text       sysbench oltp_read_write over the text protocol: per verb, the agent's "host.verbs.*.tput"
             sums equal the server's Com_* deltas for the phase;
  conninfo   a client logged in before the capture started runs statements after the sibling named its
             connection's user: the agent counts them for that user;
  sql_mode   a statement with a double-quoted "c", then the sibling reports sql_mode ANSI_QUOTES: the same
             statement on a new connection now belongs to another family (the quoted identifier), which is
             what the metrics and the digest registration show;
  (then the test waits for the agent's check-in of the next minute)
  prepared   sysbench with server-side prepared statements: execute, prepare and close families sum to
             Com_stmt_execute, Com_stmt_prepare and Com_stmt_close;
  interrupt  right after the load ends, SIGINT: the agent shuts down in order, and from the probe on the
             listener's per-family ".tput" sums equal the events qm-decode finds in the recording.
Also: the API got every digest exactly once and a check-in a minute listing every task; the sibling peer
received query samples, each naming its text's family, user, database and origin; the agent's own capture
dropped nothing (otherwise no count can match).

Usage: agent_live_e2e.py QM_MYSQL_QUERY QM_DECODE SOURCE_DIR [CAPTURE_MODE]   (sync by default)
QM_E2E_AGENT_ARGS adds options to the agent's command line (for example -log-level=6 to see its debug lines).
Exit status 77 (skipped) when not root (no capture on lo), or mariadb, sysbench, tcpdump or go are missing.
"""
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_peers  # noqa: E402
from agent_peers import datagram_count, expected_sums, metric_sums  # noqa: E402

HOST_ID = 7
AGENT_NAME = "qm-mysql-query"
PHASE_SECONDS = 12
RATE = 60  # sysbench transactions per second: real load, yet room on a shared machine
# Tasks whose status every check-in after the start must carry.
TASKS = ["sniffer.Run", "sampleMetrics", "sampleStats", "trackDroppedSamples", "sampleSnifferEvents",
         "sampleSynResponseEvents", "sampleLoginFailureEvents", "aggregator.SendToAggregator", "samplePacketStats",
         "SendDigestsToAPI", "sendDigestsToAPI", "connectToMetrics", "collectServerVars", "forwardSamples"]
CAPTURE_MODE = "sync"
ANSI_STATEMENT = 'SELECT "c" FROM sbtest1 WHERE id = 1'
failures = []


# The agent's blind spots, each sent as agents.qm_mysql_query.<name>.tput.
BLIND_SPOTS = ["capture.gaps", "capture.gap_bytes", "capture.held_segments_dropped", "decoder.malformed_packets",
               "decoder.resynchronisations", "decoder.truncated_packets", "decoder.unmatched_responses",
               "decoder.unknown_statements", "connections.encrypted", "events_dropped.metrics",
               "events_dropped.sampling", "events_dropped.web"]


def fail(what):
    check(False, what)
    return 1


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


class Db:
    """The throwaway MariaDB of tools/lib/mariadb.sh, driven from here."""

    def __init__(self, src, tmp):
        self.lib = os.path.join(src, "tools", "lib", "mariadb.sh")
        self.dir = os.path.join(tmp, "db")
        out = subprocess.run(["bash", "-c", f'. "{self.lib}" && qm_mariadb_start "$1" >&2 && '
                              'echo "$QM_DB_PORT $QM_DB_PID $QM_TEST_APP_PASSWORD"', "-", self.dir],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("mariadb did not start: " + out.stderr[-2000:])
        self.port, self.pid, self.password = out.stdout.split()
        self.socket = os.path.join(self.dir, "mysqld.sock")

    def root(self, sql):
        """Over the unix socket: neither captured nor seen by the agent."""
        return subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-uroot", "-N", "-B", "-e", sql],
                              capture_output=True, text=True, check=True, timeout=60).stdout

    def app(self, sql, db="sbtest"):
        """Over TCP as the test user: what the agent sees."""
        return subprocess.run(["mariadb", "--no-defaults", "--skip-ssl", "-h127.0.0.1", "-P" + self.port, "-uapp",
                               "-p" + self.password, "-N", "-B", db, "-e", sql],
                              capture_output=True, text=True, check=True, timeout=60).stdout

    def counters(self):
        return {k[4:]: int(v) for k, v in (l.split("\t") for l in self.root(
            "SHOW GLOBAL STATUS LIKE 'Com\\_%'").splitlines())}

    def stop(self):
        subprocess.run(["mariadb-admin", "--no-defaults", "-S", self.socket, "-uroot", "shutdown"],
                       capture_output=True, timeout=60)


def sysbench(db, ps_mode, seconds, log):
    base = ["sysbench", "oltp_read_write", "--db-driver=mysql", "--mysql-db=sbtest", "--tables=2",
            "--table-size=500"]
    subprocess.run(base + [f"--mysql-host=127.0.0.1", f"--mysql-port={db.port}", "--mysql-user=app",
                           f"--mysql-password={db.password}", "--mysql-ssl=off", f"--db-ps-mode={ps_mode}",
                           "--threads=4", f"--rate={RATE}", f"--time={seconds}", "--events=0", "run"],
                   stdout=open(log, "w"), stderr=subprocess.STDOUT, check=True, timeout=seconds + 60)


class EarlyClient:
    """A mariadb client logged in before the capture starts, that runs statements when asked."""

    def __init__(self, db, procs):
        db.root("CREATE USER 'early'@'127.0.0.1' IDENTIFIED BY 'earlypw'; GRANT ALL ON *.* TO 'early'@'127.0.0.1'")
        self.proc = subprocess.Popen(["mariadb", "--no-defaults", "--skip-ssl", "-h127.0.0.1", "-P" + db.port,
                                      "-uearly", "-pearlypw", "-N", "-B", "-n", "sbtest"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(self.proc)
        deadline = time.monotonic() + 20
        row = ""
        while not row and time.monotonic() < deadline:
            time.sleep(0.2)
            row = db.root("SELECT ID, HOST FROM information_schema.PROCESSLIST WHERE USER = 'early'").strip()
        if not row:
            raise RuntimeError("the early client did not log in")
        time.sleep(0.3)  # the login's last packets are out before the capture starts
        self.id, self.client = row.split("\t")

    def query(self, sql):
        self.proc.stdin.write(sql + ";\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


class Agent:
    def __init__(self, cmd, env):
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line)

    def log(self):
        with self.lock:
            return "".join(self.lines)

    def wait_log(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.proc.poll() is None:
            if text in self.log():
                return True
            time.sleep(0.1)
        return text in self.log()


def api_requests(path):
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


def quiet_cut(out_dir, prefix="host.queries.", quiet=2.5, limit=20):
    """Waits until no datagram carrying query metrics arrived for `quiet` seconds; returns the number of
    datagrams received by then (the cut between two phases)."""
    deadline = time.monotonic() + limit
    seen, last_change = datagram_count(out_dir), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        n = datagram_count(out_dir)
        if n != seen:
            new = agent_peers.datagrams(out_dir, seen, n)
            seen = n
            if any(line.split(" ")[1].startswith(prefix) for d in new for line in d if len(line.split(" ")) == 4):
                last_change = time.monotonic()
        if time.monotonic() - last_change >= quiet:
            return seen
    return datagram_count(out_dir)


def delta(before, after):
    return {k: after[k] - before.get(k, 0) for k in after}


def check_text_phase(out_dir, first, last, d):
    sums, foreign = metric_sums(out_dir, HOST_ID, lambda n: n.startswith("host.verbs.") and n.count(".") == 3
                                and n.endswith(".tput"), first, last)
    check(not foreign, f"text: all observations carry host id {HOST_ID} {foreign[:3]}")
    for verb in ("select", "insert", "update", "delete", "begin", "commit"):
        got = int(sums.get(f"host.verbs.{verb}.tput", 0))
        check(got == d.get(verb, 0) and got > 0, f"text: {verb:7} agent {got:6}  Com_{verb} delta {d.get(verb, 0)}")


def check_ps_phase(out_dir, first, last, d):
    sums, _ = metric_sums(out_dir, HOST_ID, agent_peers.is_family_tput, first, last)
    per_action = collections.Counter()
    for name, v in sums.items():
        per_action[name.split(".")[2]] += int(v)
    for action, com in (("e", "stmt_execute"), ("p", "stmt_prepare"), ("c", "stmt_close")):
        check(per_action[action] == d.get(com, 0) and per_action[action] > 0,
              f"prepared: action {action} agent {per_action[action]:6}  Com_{com} delta {d.get(com, 0)}")


def main():
    agent_bin, decoder, src = sys.argv[1:4]
    global CAPTURE_MODE
    CAPTURE_MODE = sys.argv[4] if len(sys.argv) > 4 else "sync"
    if os.geteuid() != 0:
        print("needs root to capture on lo; skipped")
        return 77
    for tool in ("mariadbd", "mariadb", "sysbench", "tcpdump", "go", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} not found; skipped")
            return 77
    listener_py = os.path.join(src, "tools", "udp-listener", "udp_listener.py")
    api_py = os.path.join(src, "tools", "test-api", "test_api.py")
    test_started = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, GOFLAGS="-mod=mod", GOPROXY="off", GOCACHE=os.path.join(tmp, "gocache"),
                   GOPATH=os.path.join(tmp, "gopath"), CGO_ENABLED="0")
        peer_bin = os.path.join(tmp, "gob-peer")
        subprocess.run(["go", "build", "-o", peer_bin, "."], cwd=os.path.join(src, "tools", "gob-peer"), env=env,
                       check=True, timeout=240)

        db = Db(src, tmp)
        procs = []
        try:
            return run(agent_bin, decoder, tmp, db, peer_bin, listener_py, api_py, procs, test_started)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            db.stop()


def run(agent_bin, decoder, tmp, db, peer_bin, listener_py, api_py, procs, test_started):
    db.root("CREATE DATABASE sbtest")
    subprocess.run(["sysbench", "oltp_read_write", "--db-driver=mysql", "--mysql-db=sbtest", "--tables=2",
                    "--table-size=500", f"--mysql-socket={db.socket}", "--mysql-user=root", "prepare"],
                   capture_output=True, check=True, timeout=120)
    binding = f"127.0.0.1:{db.port}"

    # Aggregator stand-in.
    stop_file = os.path.join(tmp, "stop-listener")
    lproc, udp_port, out_dir = agent_peers.run_listener(listener_py, tmp, "udp", idle=60, max_seconds=280,
                                                        stop_file=stop_file)
    procs.append(lproc)

    # HTTPS API stand-in with a throwaway CA.
    certs = os.path.join(tmp, "certs")
    subprocess.run([sys.executable, api_py, "certs", "--out", certs], check=True, timeout=60)
    api_log, api_port_file = os.path.join(tmp, "api.jsonl"), os.path.join(tmp, "api.port")
    aproc = subprocess.Popen([sys.executable, api_py, "serve", "--cert", os.path.join(certs, "server.pem"), "--key",
                              os.path.join(certs, "server.key"), "--port-file", api_port_file, "--log", api_log,
                              "--max-seconds", "280"])
    procs.append(aproc)
    if not agent_peers.wait_for_file(api_port_file, aproc):
        return fail("the test API did not start")
    api_port = open(api_port_file).read().strip()

    # The sibling peer on the socket the agent dials: <run-dir>/qm-mysql-metrics_<host id>/ipc.
    run_dir = os.path.join(tmp, "run")
    socket_path = os.path.join(run_dir, f"qm-mysql-metrics_{HOST_ID}", "ipc")
    peer_out, peer_records = os.path.join(tmp, "peer.jsonl"), os.path.join(tmp, "peer-records.jsonl")
    open(peer_records, "w").close()
    pproc = subprocess.Popen([peer_bin, "serve", "--socket", socket_path, "--out", peer_out, "--records",
                              peer_records, "--max-seconds", "280"], stdout=subprocess.DEVNULL)
    procs.append(pproc)
    if not agent_peers.wait_for_file(socket_path, pproc):
        return fail("the sibling peer did not start")

    # A client that logged in before the capture started: neither the agent nor the recording sees its login.
    early = EarlyClient(db, procs)

    # The independent recording.
    pcap, tlog = os.path.join(tmp, "run.pcap"), os.path.join(tmp, "tcpdump.log")
    tproc = subprocess.Popen(["tcpdump", "-i", "lo", "-s", "0", "-B", "65536", "-U", "--immediate-mode", "-w", pcap,
                              f"tcp port {db.port}"], stdout=subprocess.DEVNULL, stderr=open(tlog, "w"))
    procs.append(tproc)
    deadline = time.monotonic() + 15
    while "listening on" not in open(tlog).read() and time.monotonic() < deadline:
        time.sleep(0.05)

    agent_env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
    agent = Agent([agent_bin, "-api-token=test-token", f"-host-id={HOST_ID}", f"-binding={binding}",
                   # As much kernel buffer as the recording's tcpdump gets: at the default snap length the
                   # default buffer holds only a few blocks, so a capture task starved of CPU for a fraction
                   # of a second on a shared machine loses packets, and then no count can match.
                   "-capture-device=lo", "-capture-buflen=67108864", f"-aggr-uri=127.0.0.1:{udp_port}",
                   f"-api-uri=https://127.0.0.1:{api_port}/api", f"-run-dir={run_dir}",
                   f"-lock-dir={tmp}/lock", "-log-type=stderr", f"-capture-mode={CAPTURE_MODE}"]
                  + os.environ.get("QM_E2E_AGENT_ARGS", "").split(), agent_env)
    procs.append(agent.proc)
    if not agent.wait_log("sniffer agent for device", 30):
        return fail(f"the agent did not start its sniffer: {agent.log()[-3000:]}")
    agent_started = time.time()

    # probe: until the agent reports a statement, its capture may not run yet.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        db.app("SELECT 1")
        time.sleep(1.2)
        sums, _ = metric_sums(out_dir, HOST_ID, lambda n: n == "host.verbs.select.tput")
        if sums:
            break
    if not check(bool(sums), "probe: the agent reports statements it captures on lo"):
        return 1
    cut = quiet_cut(out_dir)
    # From here on the agent must have seen everything the recording holds (the probe's first statements
    # may have gone by before its capture ran).
    capture_confirmed = time.time()

    # text protocol
    before = db.counters()
    sysbench(db, "disable", PHASE_SECONDS, os.path.join(tmp, "sysbench-text.log"))
    after = db.counters()
    text_cut = quiet_cut(out_dir)
    check_text_phase(out_dir, cut, text_cut, delta(before, after))

    # sql_mode from the sibling
    ids = {}
    for flag in ("", "--ansi-quotes"):
        out = subprocess.run([decoder, "digest"] + ([flag] if flag else []), input=ANSI_STATEMENT + "\n",
                             capture_output=True, text=True, check=True, timeout=30).stdout
        ids[flag or "plain"] = out.split("\t")[0]
    plain_id, ansi_id = ids["plain"], ids["--ansi-quotes"]
    check(plain_id != ansi_id, f"sql_mode: the statement digests apart ({plain_id} / {ansi_id})")
    check(db.app(ANSI_STATEMENT).strip() == "c", "sql_mode: before the switch \"c\" is a string")
    mode = db.root("SET GLOBAL sql_mode = CONCAT(@@global.sql_mode, ',ANSI_QUOTES'); SELECT @@global.sql_mode")
    with open(peer_records, "a") as f:
        f.write(json.dumps({"type": 1, "name": "sql_mode", "value": mode.strip()}) + "\n")
    check(agent.wait_log("changed default ANSI_QUOTES to TRUE", 15), "sql_mode: the agent applied the record")
    switched = time.time()
    check(db.app(ANSI_STATEMENT + "; " + ANSI_STATEMENT).strip() != "c",
          "sql_mode: after the switch \"c\" is a column")
    # Connection identity from the sibling for the connection whose login the agent missed.
    with open(peer_records, "a") as f:
        f.write(json.dumps({"type": 2, "name": early.client, "value": f"{early.id}\nearly\nsbtest"}) + "\n")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not any(
            p.get("kind") == "sent" and p["type"] == 2 for p in map(json.loads, open(peer_out))):
        time.sleep(0.1)
    time.sleep(1)
    check(early.query("SELECT 2") == "2" and early.query("SELECT 3") == "3", "conninfo: the early client ran")
    ansi_cut = quiet_cut(out_dir)
    users, _ = metric_sums(out_dir, HOST_ID, lambda n: n == "host.users.early.tput", text_cut, ansi_cut)
    check(users.get("host.users.early.tput") == 2,
          f"conninfo: the sibling's user for a connection picked up late: {users.get('host.users.early.tput')}")
    sums, _ = agent_peers.tput_sums(out_dir, HOST_ID, text_cut, ansi_cut)
    check(sums.get(f"host.queries.q.{plain_id}.tput") == 1 and sums.get(f"host.queries.q.{ansi_id}.tput") == 2,
          f"sql_mode: 1 statement in family {plain_id} before, 2 in {ansi_id} after: "
          f"{sums.get(f'host.queries.q.{plain_id}.tput')} / {sums.get(f'host.queries.q.{ansi_id}.tput')}")

    # A check-in in the minute after the start, with every task's status: wait for it (at most two minutes
    # after the start, given the host's spread-out second).
    def checkins():
        return [r for r in api_requests(api_log)
                if r["path"].endswith(f"/hosts/{HOST_ID}/agents/{AGENT_NAME}/checkin")]
    deadline = time.monotonic() + max(0, agent_started + 125 - time.time())
    while time.monotonic() < deadline and len(checkins()) < 3:
        time.sleep(0.5)

    # prepared statements, then the interrupt right after the load ends
    before = db.counters()
    sysbench(db, "auto", PHASE_SECONDS, os.path.join(tmp, "sysbench-ps.log"))
    after = db.counters()
    early.close()
    sent = time.monotonic()
    agent.proc.send_signal(signal.SIGINT)
    try:
        agent.proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        agent.proc.kill()
        check(False, "interrupt: the agent did not end within 15 s")
    agent.reader.join(timeout=5)
    elapsed = time.monotonic() - sent
    text = agent.log()
    check(agent.proc.returncode == 0, f"interrupt: exit status {agent.proc.returncode}")
    check("exiting on interrupt" in text and "exiting main" in text,
          f"interrupt: ordered shutdown in {elapsed:.1f} s: {text[-1500:] if 'exiting main' not in text else ''}")
    for line in text.splitlines():
        if "[WARN]" in line or "[ERROR]" in line or "too old" in line:
            print("agent:", line)
    with open(os.path.join(tmp, "agent.log"), "w") as f:
        f.write(text)
    time.sleep(1)  # the last datagrams are in the listener's socket
    open(stop_file, "w").close()
    lproc.wait(timeout=10)
    check_ps_phase(out_dir, ansi_cut, None, delta(before, after))
    # Packets the kernel dropped before the agent read them (a machine too busy for the load) explain any
    # shortfall below; the counts are running totals.
    dropped = 0.0
    for lines in agent_peers.datagrams(out_dir):
        for line in lines:
            f = line.split(" ")
            if len(f) == 4 and f[1].startswith("libpcap.") and f[1].endswith(".packets_dropped.tput"):
                dropped = max(dropped, float(f[2]))
    check(dropped == 0, f"capture: the agent's capture dropped {dropped:.0f} packets")
    # Every blind spot is reported, as a running total, whether or not anything was lost; on lo with no
    # kernel drops no stream has a hole.
    spots = {}
    for lines in agent_peers.datagrams(out_dir):
        for line in lines:
            f = line.split(" ")
            if len(f) == 4 and f[1].startswith("agents.qm_mysql_query.") and f[1][22:-5] in BLIND_SPOTS:
                spots[f[1][22:-5]] = max(spots.get(f[1][22:-5], 0.0), float(f[2]))
    print("blind spots:", " ".join(f"{k}={v:.0f}" for k, v in sorted(spots.items())))
    check(sorted(spots) == sorted(BLIND_SPOTS), f"self-metrics: every blind spot reported (absent: "
          f"{sorted(set(BLIND_SPOTS) - set(spots))})")
    if dropped == 0:
        check(spots.get("capture.gaps", -1) == 0 and spots.get("capture.gap_bytes", -1) == 0,
              f"self-metrics: no hole in any stream on lo ({spots.get('capture.gap_bytes')} bytes)")

    tproc.send_signal(signal.SIGINT)
    tproc.wait(timeout=10)
    tlog_text = open(tlog).read()
    check("0 packets dropped by kernel" in tlog_text, "recording: tcpdump dropped nothing")

    # The whole run: the listener's per-family sums equal the events decoded from the recording. After the
    # switch the agent digests the double-quoted statement as an identifier.
    events = [e for e in agent_peers.decoded_events(decoder, pcap, binding) if e["ts_request"] >= capture_confirmed]

    def rename(e):
        return ansi_id if e["query_id"] == plain_id and e["ts_request"] >= switched else e["query_id"]
    want = expected_sums(events, rename)
    got, foreign = agent_peers.tput_sums(out_dir, HOST_ID, cut)
    check(not foreign, "after the probe: all observations carry the host id")
    wrong = [f"{n}: sent {got.get(n, 0)}, events {want.get(n, 0)}" for n in sorted(set(want) | set(got))
             if got.get(n, 0) != want.get(n, 0)]
    check(not wrong, f"after the probe: {sum(want.values())} events in {len(want)} families, listener sums equal "
                     f"the recording's events {wrong[:10]}")

    # Digest registration: every family once, none twice.
    registered = collections.Counter()
    for r in api_requests(api_log):
        if r["path"].endswith("/queries") and r["method"] == "PUT":
            for q in json.loads(r["body"]):
                registered[f"{int(q['id']):016x}"] += 1
    twice = [k for k, n in registered.items() if n > 1]
    check(not twice, f"digests: {len(registered)} registered, none twice {twice[:5]}")
    families = {n.split(".")[3] for n in agent_peers.tput_sums(out_dir, HOST_ID)[0]}
    missing = sorted(families - set(registered))
    check(not missing, f"digests: every family the agent reported was registered {missing[:5]}")
    check(ansi_id in registered, "digests: the family under ANSI_QUOTES was registered")

    # Check-ins: two at the start (before the tasks and at the check-in task's first tick), then one a minute,
    # which lists every task.
    ins = sorted(checkins(), key=lambda r: r["time"])
    late = ins[2:]
    check(late, f"check-in: {len(ins)} check-ins, {len(late)} of them a minute after the start")
    for r in late[:1]:
        tasks = {t["name"]: t["status"] for t in json.loads(r["body"])["tasks"]}
        absent = [t for t in TASKS if t not in tasks]
        check(not absent, f"check-in: every task's status is there (absent: {absent})")
        bad = {t: s for t, s in tasks.items() if s not in ("Started", "OK")}
        check(not bad, f"check-in: the running tasks are well {bad}")

    # The sibling got query samples.
    peer = [json.loads(line) for line in open(peer_out) if line.strip()]
    samples = [p for p in peer if p.get("kind") == "sample"]
    texts = {bytes.fromhex(s["text"]).decode(errors="replace") for s in samples}
    check(len(samples) > 0 and all(s["host"] == HOST_ID for s in samples),
          f"sibling: {len(samples)} query samples of {len(texts)} texts received")
    check(any(p.get("kind") == "sent" and p["name"] == "sql_mode" for p in peer),
          "sibling: the sql_mode record went out")
    # Each sample names the family of its own text (digested as the agent did at the time) and the session's
    # user and database.
    wrong = []
    for smp in samples:
        text = bytes.fromhex(smp["text"]).decode(errors="replace")
        line = text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t") + "\n"
        # A double-quoted text was digested with or without ANSI quotes, by when its connection began.
        qids = {subprocess.run([decoder, "digest"] + flags, input=line, capture_output=True, text=True, check=True,
                               timeout=30).stdout.split("\t")[0]
                for flags in ([[], ["--ansi-quotes"]] if '"' in text else [[]])}
        # Logins are sampled under the login family with a text of the agent's own making.
        login = text.startswith("LOGIN ")
        if (not login and smp["query"] not in qids) or smp["user"] not in ("app", "early") \
                or smp["database"] != "sbtest" or not smp["origin"].startswith("127.0.0.1:"):
            wrong.append((smp["query"], qids, smp["user"], smp["database"], smp["origin"], text[:60]))
    check(not wrong, f"sibling: every sample carries its text's family, user, database and origin {wrong[:3]}")

    print(f"test took {time.monotonic() - test_started:.0f} s; agent stopped {elapsed:.1f} s after SIGINT")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

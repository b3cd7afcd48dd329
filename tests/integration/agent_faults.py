#!/usr/bin/env python3
"""The running agent under faults of its peers and of its host.

In most scenarios the agent reads its capture from a FIFO given as -dump-file. The test writes copies of a
recorded session into it at a steady pace (each copy on new client ports, stamped with the current time), so
the agent runs for as long as the scenario needs, and the events it must count are known exactly:
`qm-decode events` over the same copies. Because the FIFO holds only about two copies, the writer also shows
whether the capture ever waited: a write that falls behind its schedule means the capture task stood still.

  api         the REST API down (nothing listening), then stalled (TLS handshakes that never finish), then
              back: metrics keep flowing and add up, the capture never waits, every family that could not
              be registered is registered once the API answers, and check-in resumes.
  api_start   the API stalled when the agent starts: capture starts within a few seconds with the local
              configuration; the API's values, once it answers, are applied or named for the next start.
  api_values  the API's configuration holds values the options cannot take: each is dropped with a warning.
  aggregator  nothing listening on the aggregator's UDP port, then a listener appears: the agent keeps
              running, warns once instead of once per datagram, says when delivery works again, and delivers.
  sibling     the sibling's socket absent, then appearing, then dropping the connection: the link connects
              without a warning per attempt, samples flow, and it reconnects at once.
  logfile     the log file deleted, moved away, and moved away with another file put in its place: logging
              goes on in a file at the configured path.
  secrets     a token, an API password and a proxy password given on the command line, the API reached through
              an HTTP proxy stand-in, and a configuration response that sets paths, the log, profiling, the
              binding and "max-conn" 0: the secrets appear in no argument, log line (at DEBUG), usage text or
              request but their own Authorization header; every refused option is named in a WARN, nothing is
              created at the paths, and the capture counts every event.
  dryrun      -dry-run with the API, the aggregator and the sibling all listening: not one request, datagram or
              connection reaches them, and the capture still runs to its end.
  device      live capture on a throwaway interface (needs CAP_NET_ADMIN; skipped otherwise) carrying copies of
              the session: taken down and up again, the agent warns of both and goes on counting; removed, it
              logs why, reports what the capture saw and ends with status 0.

Usage: agent_faults.py QM_MYSQL_QUERY QM_DECODE DATA_DIR TEST_API [SCENARIO...]
Status 0 when every scenario passed (or skipped), 1 on a failure, 77 when every scenario asked for skipped.
"""
import base64
import collections
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from agent_peers import free_port

SESSION = "text_session.pcap"
PACE = 0.25  # seconds between two copies of the session
F_SETPIPE_SZ = 1031  # fcntl command (Linux)
PIPE_BYTES = 16384
SKIPPED = "skipped"


def wait_for(cond, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return bool(cond())


class Scenario:
    """Failures and notes of one scenario, printed with its name."""

    def __init__(self, name):
        self.name, self.failures = name, []

    def check(self, cond, what):
        if not cond:
            self.failures.append(what)
        return cond

    def note(self, text):
        print(f"{self.name}: {text}", flush=True)


# --- the recorded session and its copies -------------------------------------------------------------------

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Session:
    """An Ethernet/IPv4 capture of one server, replayable on fresh client ports."""

    def __init__(self, path):
        raw = open(path, "rb").read()
        magic, _, _, _, _, _, linktype = struct.unpack("<IHHiIII", raw[:24])
        assert magic == 0xA1B2C3D4 and linktype == 1, f"{path}: want a little-endian Ethernet capture"
        self.header = raw[:24]
        self.packets = []  # (seconds since the first packet, frame)
        off, first = 24, None
        while off < len(raw):
            sec, usec, incl, _ = struct.unpack("<IIII", raw[off:off + 16])
            t = sec + usec / 1e6
            first = t if first is None else first
            self.packets.append((t - first, raw[off + 16:off + 16 + incl]))
            off += 16 + incl
        self.server = None
        for _, frame in self.packets:
            ihl = (frame[14] & 15) * 4
            tcp = frame[14 + ihl:]
            if tcp[13] & 0x12 == 0x02:  # SYN without ACK: the client's first segment
                self.server = (socket.inet_ntoa(frame[30:34]), struct.unpack("!H", tcp[2:4])[0])
                break
        assert self.server, f"{path}: no SYN"
        ports = set()
        for _, frame in self.packets:
            ihl = (frame[14] & 15) * 4
            sport, dport = struct.unpack("!HH", frame[14 + ihl:18 + ihl])
            ports.add(dport if sport == self.server[1] else sport)
        self.client_ports = sorted(ports)

    @property
    def binding(self):
        return f"{self.server[0]}:{self.server[1]}"

    def frames(self, k, server_ip=None, client_ip=None):
        """The frames of copy k with each client port moved to a fresh one, and the addresses replaced when
        given (seconds since the copy's first packet, frame)."""
        moved = {p: 20000 + (k * len(self.client_ports) + i) % 40000 for i, p in enumerate(self.client_ports)}
        for rel, frame in self.packets:
            f = bytearray(frame)
            ihl = (f[14] & 15) * 4
            t = 14 + ihl
            sport, dport = struct.unpack("!HH", f[t:t + 4])
            to_server = sport != self.server[1]
            if to_server:
                sport = moved[sport]
            else:
                dport = moved[dport]
            f[t:t + 4] = struct.pack("!HH", sport, dport)
            if server_ip:
                ends = (client_ip, server_ip) if to_server else (server_ip, client_ip)
                f[26:34] = b"".join(socket.inet_aton(a) for a in ends)
                f[24:26] = b"\0\0"
                f[24:26] = struct.pack("!H", checksum(bytes(f[14:t])))
            total = struct.unpack("!H", f[16:18])[0]
            seg = f[t:14 + total]
            seg[16:18] = b"\0\0"
            pseudo = bytes(f[26:34]) + struct.pack("!BBH", 0, 6, len(seg))
            f[t + 16:t + 18] = struct.pack("!H", checksum(pseudo + bytes(seg)))
            yield rel, bytes(f)

    def copy(self, k, start):
        """Copy k of the session as capture-file records, its first packet stamped `start`."""
        out = bytearray()
        for rel, f in self.frames(k):
            ts = start + rel
            out += struct.pack("<IIII", int(ts), int(round((ts - int(ts)) * 1e6)) % 1000000, len(f), len(f))
            out += f
        return bytes(out)

    def file_of(self, copies):
        return self.header + b"".join(self.copy(k, 1_700_000_000 + k) for k in range(copies))


class Replayer(threading.Thread):
    """Writes copies of the session into a FIFO every PACE seconds until stopped, then closes it (the end of
    the capture for the agent). Records when each copy went in and how far the writes fell behind."""

    def __init__(self, session, fifo):
        super().__init__(daemon=True)
        self.session, self.fifo = session, fifo
        self.stop_event = threading.Event()
        self.times = []  # wall-clock time at which each copy was completely written
        self.opened = None  # wall-clock time at which the agent opened its end
        self.max_lag = 0.0
        self.error = None

    def copies_between(self, t0, t1=float("inf")):
        return sum(1 for t in self.times if t0 <= t < t1)

    def run(self):
        deadline = time.monotonic() + 30
        fd = None
        while fd is None:
            try:
                fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO until the agent opens its end
                if time.monotonic() > deadline:
                    self.error = "the agent never opened its capture"
                    return
                time.sleep(0.05)
        self.opened = time.time()
        os.set_blocking(fd, True)
        try:
            # A small pipe (about two copies) lets the writer notice at once when the capture stands still.
            fcntl.fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass
        try:
            os.write(fd, self.session.header)
            k, due = 0, time.monotonic()
            while not self.stop_event.is_set():
                data = self.session.copy(k, time.time())
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                self.times.append(time.time())
                self.max_lag = max(self.max_lag, time.monotonic() - due)
                k += 1
                due += PACE
                self.stop_event.wait(max(0.0, due - time.monotonic()))
        except OSError as e:
            self.error = f"writing the capture: {e}"
        finally:
            os.close(fd)


# --- peers ---------------------------------------------------------------------------------------------------

class UdpReceiver(threading.Thread):
    """The aggregator stand-in: datagrams with their arrival times, on a given or a free port."""

    def __init__(self, port=0):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.stop_event = threading.Event()
        self.start()

    def run(self):
        while not self.stop_event.is_set():
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.datagrams.append((time.time(), data))
        self.sock.close()

    def stop(self):
        self.stop_event.set()
        self.join(5)


def tput_sums(datagrams, host, t0=0.0):
    """Per family (host.queries.<action>.<id>.tput) the executions sent in datagrams received from t0 on."""
    sums = collections.Counter()
    for t, data in datagrams:
        if t < t0:
            continue
        for line in data.decode(errors="replace").split("\n"):
            f = line.split(" ")
            if len(f) == 4 and f[0] == str(host) and f[1].startswith("host.queries.") \
                    and len(f[1].split(".")) == 5 and f[1].endswith(".tput"):
                sums[f[1]] += float(f[2])
    return sums


class Sibling(threading.Thread):
    """The sibling agent's end of the link: listens on its socket, counts the bytes of each connection and
    can drop the current one."""

    def __init__(self, path, greeting=b""):
        super().__init__(daemon=True)
        self.greeting = greeting  # sent on every connection as it is accepted
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.sock.settimeout(0.1)
        self.conns = []  # [socket, bytes received, accept time, received text]
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.start()

    def run(self):
        while not self.stop_event.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            entry = [c, 0, time.time(), bytearray()]
            with self.lock:
                self.conns.append(entry)
            if self.greeting:
                threading.Thread(target=self._send_greeting, args=(c,), daemon=True).start()
            threading.Thread(target=self._read, args=(entry,), daemon=True).start()
        self.sock.close()

    def _read(self, entry):
        while True:
            try:
                data = entry[0].recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                entry[1] += len(data)
                if len(entry[3]) < 1 << 20:
                    entry[3] += data

    def _send_greeting(self, c):
        try:
            c.sendall(self.greeting)
        except OSError:
            pass

    def accepted(self):
        with self.lock:
            return len(self.conns)

    def received(self, i):
        with self.lock:
            return self.conns[i][1] if i < len(self.conns) else 0

    def text(self, i):
        with self.lock:
            return bytes(self.conns[i][3]) if i < len(self.conns) else b""

    def drop_current(self):
        with self.lock:
            c = self.conns[-1][0]
        c.shutdown(socket.SHUT_RDWR)
        c.close()

    def stop(self):
        self.stop_event.set()
        self.join(5)
        with self.lock:
            for entry in self.conns:
                entry[0].close()


class Agent:
    """The agent program with its log lines (standard error) collected as they come."""

    def __init__(self, ctx, tmp, host, args, env=None, capture=True, token="test-token"):
        self.fifo = os.path.join(tmp, "capture.pcap")
        cmd = [ctx.agent, f"-api-token={token}", f"-host-id={host}", "-log-type=stderr",
               f"-lock-dir={tmp}/lock", f"-run-dir={tmp}/run"]
        if capture:
            os.mkfifo(self.fifo)
            cmd += [f"-binding={ctx.session.binding}", f"-dump-file={self.fifo}"]
        self.proc = subprocess.Popen(cmd + args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, **(env or {})), errors="replace")
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append((time.time(), line.rstrip("\n")))

    def log(self, since=0.0):
        return [l for t, l in list(self.lines) if t >= since]

    def logged(self, text):
        return any(text in l for l in self.log())

    def wait(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.reader.join(5)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Context:
    def __init__(self, agent, decoder, data, test_api, tmp):
        self.agent, self.decoder, self.test_api, self.tmp = agent, decoder, test_api, tmp
        self.session = Session(os.path.join(data, SESSION))

    def expected_events(self, copies):
        """The countable events per family, and the ids of every family with a digest, for `copies` copies."""
        path = os.path.join(self.tmp, f"expected-{copies}-{threading.get_ident()}.pcap")
        with open(path, "wb") as f:
            f.write(self.session.file_of(copies))
        out = subprocess.run([self.decoder, "events", path, "--binding", self.session.binding],
                             capture_output=True, text=True, check=True, timeout=120).stdout
        os.unlink(path)
        sums, ids = collections.Counter(), set()
        for line in out.splitlines():
            if not line.startswith("{") or '"action"' not in line:
                continue
            e = json.loads(line)
            if e["digest"]:
                ids.add(int(e["query_id"], 16))
            countable = e["action"].startswith("c") or e["duration_us"] > 0
            if e["action"][0] in "qepc" and countable:
                sums[f"host.queries.{e['action'][0]}.{e['query_id']}.tput"] += 1
        return sums, ids


def _expected_statements(self, copies):
    """Every event `qm-decode events` prints for `copies` copies: what the agent's decoders produce."""
    path = os.path.join(self.tmp, f"statements-{copies}-{threading.get_ident()}.pcap")
    with open(path, "wb") as f:
        f.write(self.session.file_of(copies))
    out = subprocess.run([self.decoder, "events", path, "--binding", self.session.binding],
                         capture_output=True, text=True, check=True, timeout=120).stdout
    os.unlink(path)
    return sum(1 for line in out.splitlines() if line.startswith("{") and '"action"' in line)


Context.expected_statements = _expected_statements


def check_sums(sc, got, want, label):
    bad = [f"{n}: sent {got.get(n, 0)}, events {want.get(n, 0)}" for n in sorted(set(want) | set(got))
           if got.get(n, 0) != want.get(n, 0)]
    sc.check(not bad, f"{label}: metrics do not add up to the events: {bad[:5]}")


def finish(sc, agent, replayer, timeout=60, log=None):
    """Ends the capture and checks that the agent shut down in order. `log` gives the agent's log lines when
    they do not go to standard error."""
    replayer.stop_event.set()
    replayer.join(10)
    status = agent.wait(timeout)
    lines = log() if log else agent.log()
    sc.check(replayer.error is None, f"capture writer: {replayer.error}")
    sc.check(status == 0, f"status {status}: {lines[-15:]}")
    sc.check(any("exiting main" in l for l in lines), "no ordered shutdown in the log")
    bad = [l for l in lines if "panic" in l.lower() or "[FATAL]" in l]
    sc.check(not bad, f"failure in the log: {bad[:3]}")
    # The FIFO holds about two copies: a capture task that stood still for a few seconds would have held the
    # writer up by almost as much.
    sc.check(replayer.max_lag < 2.0, f"the capture waited: writes fell {replayer.max_lag:.1f} s behind")
    sc.note(f"capture writes at most {replayer.max_lag:.2f} s behind schedule; status {status}")


class ConnectProxy(threading.Thread):
    """An HTTP proxy stand-in that serves CONNECT only: records each request head, then relays bytes both ways
    to the target named in it (loopback only)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.heads = []
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.start()

    def run(self):
        while not self.stop_event.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()
        self.sock.close()

    def _serve(self, c):
        c.settimeout(30)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = c.recv(4096)
                if not data:
                    return
                head += data
            text = head.decode(errors="replace")
            with self.lock:
                self.heads.append(text)
            target = text.split(" ")[1] if text.startswith("CONNECT ") else ""
            host, _, port = target.rpartition(":")
            if host not in ("127.0.0.1", "localhost"):
                c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            up = socket.create_connection((host, int(port)), timeout=10)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                up.sendall(rest)
            up.settimeout(30)

            def pump(a, b):
                try:
                    while True:
                        data = a.recv(65536)
                        if not data:
                            break
                        b.sendall(data)
                except OSError:
                    pass
                for x in (a, b):
                    try:
                        x.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

            t = threading.Thread(target=pump, args=(up, c), daemon=True)
            t.start()
            pump(c, up)
            t.join(30)
            up.close()
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.stop_event.set()
        self.join(5)


class TestApi:
    """The HTTPS API stand-in (tools/test-api) with its control file and its log of requests."""

    def __init__(self, ctx, tmp, control):
        self.dir = tmp
        self.certs = os.path.join(tmp, "certs")
        subprocess.run([sys.executable, ctx.test_api, "certs", "--out", self.certs], check=True, timeout=60)
        self.control, self.log, port_file = (os.path.join(tmp, n) for n in ("control.json", "requests.jsonl",
                                                                             "port"))
        with open(self.control, "w") as f:
            json.dump(control, f)
        self.port = free_port()
        self.proc = subprocess.Popen([sys.executable, ctx.test_api, "serve", "--cert",
                                      os.path.join(self.certs, "server.pem"), "--key",
                                      os.path.join(self.certs, "server.key"), "--port", str(self.port),
                                      "--port-file", port_file, "--log", self.log, "--control", self.control,
                                      "--max-seconds", "120"])
        if not wait_for(lambda: os.path.exists(port_file), 10):
            raise RuntimeError("the test API did not start")
        self.env = {"SSL_CERT_FILE": os.path.join(self.certs, "ca.pem")}

    def requests(self):
        if not os.path.exists(self.log):
            return []
        return [json.loads(l) for l in open(self.log) if l.strip()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# --- scenarios -----------------------------------------------------------------------------------------------

def scenario_api(ctx, sc):
    host = 21
    tmp = os.path.join(ctx.tmp, "api")
    os.makedirs(tmp)
    certs = os.path.join(tmp, "certs")
    subprocess.run([sys.executable, ctx.test_api, "certs", "--out", certs], check=True, timeout=60)
    control, api_log, port_file = (os.path.join(tmp, n) for n in ("control.json", "requests.jsonl", "port"))
    api_port = free_port()
    aggr = UdpReceiver()
    agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}", f"-api-uri=https://127.0.0.1:{api_port}/api"],
                  env={"SSL_CERT_FILE": os.path.join(certs, "ca.pem")})
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    api = None
    try:
        # Down: nothing listens on the API's port.
        t_down = time.time()
        time.sleep(4)
        # Stalled: the API accepts connections but never completes a TLS handshake.
        with open(control, "w") as f:
            json.dump({"tls_stall": True, "default": {"status": 200}}, f)
        api = subprocess.Popen([sys.executable, ctx.test_api, "serve", "--cert", os.path.join(certs, "server.pem"),
                                "--key", os.path.join(certs, "server.key"), "--port", str(api_port), "--port-file",
                                port_file, "--log", api_log, "--control", control, "--max-seconds", "180"])
        sc.check(wait_for(lambda: os.path.exists(port_file), 10), "the test API did not start")
        t_stall = time.time()
        time.sleep(8)
        # Back: handshakes complete and every request is answered with 200.
        tmp_control = control + ".new"
        with open(tmp_control, "w") as f:
            json.dump({"tls_stall": False, "default": {"status": 200}}, f)
        os.replace(tmp_control, control)
        t_back = time.time()
        _, families = ctx.expected_events(1)

        def requests():
            if not os.path.exists(api_log):
                return []
            return [json.loads(l) for l in open(api_log) if l.strip()]

        def registered():
            ids = set()
            for r in requests():
                if r["method"] == "PUT" and r["path"].endswith("/queries"):
                    ids |= {int(q["id"]) for q in json.loads(r["body"])}
            return ids

        def checked_in():
            return any(r["method"] == "POST" and r["path"].endswith(f"/hosts/{host}/agents/qm-mysql-query/checkin")
                       for r in requests())

        # Failed batches are sent again with growing pauses (the longest about a minute), and check-in comes
        # once a minute at the host's own second: both within about 80 s of the API's return.
        sc.check(wait_for(lambda: families <= registered(), 90, 0.5),
                 f"families never registered: {sorted(families - registered())}")
        t_registered = time.time()
        sc.check(wait_for(checked_in, 90, 0.5), "no check-in after the API came back")
        t_done = time.time()
        time.sleep(1.5)
        finish(sc, agent, replayer, timeout=90)
        aggr.stop()

        want, _ = ctx.expected_events(len(replayer.times))
        check_sums(sc, tput_sums(aggr.datagrams, host), want, "api")
        for label, t0, t1 in (("down", t_down + 1, t_stall), ("stalled", t_stall + 1, t_back),
                              ("back", t_back + 1, t_done)):
            sent = sum(tput_sums([d for d in aggr.datagrams if t0 <= d[0] < t1], host).values())
            sc.check(sent > 0, f"no metrics while the API was {label}")
        sc.check(agent.logged("error sending queries to the API:"), "the failed registrations were not logged")
        sc.note(f"{len(replayer.times)} copies, {sum(want.values())} events; {len(families)} families registered "
                f"{t_registered - t_back:.0f} s and check-in {t_done - t_back:.0f} s after the API came back "
                f"({len(requests())} requests in all)")
    finally:
        agent.kill()
        aggr.stop()
        if api:
            api.kill()
            api.wait()


def scenario_api_start(ctx, sc):
    """The API stalls (TLS handshakes that never finish) when the agent starts: capture starts after a short
    wait with the local configuration and a warning; once the API answers, its values are applied as far as
    a running agent can (the log level) and the rest is named for the next start."""
    host = 26
    tmp = os.path.join(ctx.tmp, "api_start")
    os.makedirs(tmp)
    certs = os.path.join(tmp, "certs")
    subprocess.run([sys.executable, ctx.test_api, "certs", "--out", certs], check=True, timeout=60)
    control, api_log, port_file = (os.path.join(tmp, n) for n in ("control.json", "requests.jsonl", "port"))
    with open(control, "w") as f:
        json.dump({"tls_stall": True, "default": {"status": 200}}, f)
    api_port = free_port()
    api = subprocess.Popen([sys.executable, ctx.test_api, "serve", "--cert", os.path.join(certs, "server.pem"),
                            "--key", os.path.join(certs, "server.key"), "--port", str(api_port), "--port-file",
                            port_file, "--log", api_log, "--control", control, "--max-seconds", "150"])
    agent = aggr = None
    try:
        if not sc.check(wait_for(lambda: os.path.exists(port_file), 10), "the test API did not start"):
            return None
        aggr = UdpReceiver()
        t_start = time.time()
        agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}",
                                       f"-api-uri=https://127.0.0.1:{api_port}/api"],
                      env={"SSL_CERT_FILE": os.path.join(certs, "ca.pem")})
        replayer = Replayer(ctx.session, agent.fifo)
        replayer.start()
        # Without the bounded wait, the configuration request holds the start for the TLS handshake's whole
        # time limit (20 s).
        sc.check(wait_for(lambda: replayer.opened is not None, 30), "the agent never opened its capture")
        waited = (replayer.opened or time.time()) - t_start
        sc.check(waited < 10, f"capture started {waited:.1f} s after the agent")
        sc.check(agent.logged("no configuration from the API within"), "no warning about the missing configuration")
        # The API answers from now on, with a configuration that changes a sampling limit (applies at the next
        # start) and the connection limit (not the API's to set).
        tmp_control = control + ".new"
        with open(tmp_control, "w") as f:
            json.dump({"tls_stall": False,
                       "default": {"status": 200, "body": json.dumps({"max-sample-slots": "100", "max-conn": "4000"})}}, f)
        os.replace(tmp_control, control)
        sc.check(wait_for(lambda: agent.logged("arrived after capture started"), 90, 0.5),
                 "the API's late configuration was not reported")
        late = [l for l in agent.log() if "arrived after capture started" in l]
        sc.check(late and 'max-sample-slots="100"' in late[0] and "max-conn" not in late[0],
                 f"late configuration: {late[:1]}")
        sc.check(agent.logged('option "max-conn" may not be set by the API'), "max-conn from the API not refused")
        finish(sc, agent, replayer)
        aggr.stop()
        check_sums(sc, tput_sums(aggr.datagrams, host), ctx.expected_events(len(replayer.times))[0], "api_start")
        sc.note(f"capture started {waited:.1f} s after the agent; {len(replayer.times)} copies counted")
    finally:
        if agent:
            agent.kill()
        if aggr:
            aggr.stop()
        api.kill()
        api.wait()
    return None


def scenario_api_values(ctx, sc):
    """The API answers at once with a configuration holding values the options cannot take: each is dropped
    with a warning naming it, the others apply, and the agent runs with its own values."""
    host = 27
    tmp = os.path.join(ctx.tmp, "api_values")
    os.makedirs(tmp)
    certs = os.path.join(tmp, "certs")
    subprocess.run([sys.executable, ctx.test_api, "certs", "--out", certs], check=True, timeout=60)
    control, api_log, port_file = (os.path.join(tmp, n) for n in ("control.json", "requests.jsonl", "port"))
    with open(control, "w") as f:
        json.dump({"default": {"status": 200, "body": json.dumps(
            {"max-conn": "0", "max-query-slots": "lots", "max-sample-slots": "100"})}}, f)
    api_port = free_port()
    api = subprocess.Popen([sys.executable, ctx.test_api, "serve", "--cert", os.path.join(certs, "server.pem"),
                            "--key", os.path.join(certs, "server.key"), "--port", str(api_port), "--port-file",
                            port_file, "--log", api_log, "--control", control, "--max-seconds", "60"])
    agent = aggr = None
    try:
        if not sc.check(wait_for(lambda: os.path.exists(port_file), 10), "the test API did not start"):
            return None
        aggr = UdpReceiver()
        agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}",
                                       f"-api-uri=https://127.0.0.1:{api_port}/api"],
                      env={"SSL_CERT_FILE": os.path.join(certs, "ca.pem")})
        replayer = Replayer(ctx.session, agent.fifo)
        replayer.start()
        sc.check(wait_for(lambda: replayer.opened is not None, 15), "the agent never opened its capture")
        time.sleep(2)
        finish(sc, agent, replayer)
        aggr.stop()
        dropped = [l for l in agent.log() if "[WARN]" in l and "configuration from the API: option" in l]
        sc.check(any('"max-conn" may not be set by the API' in l for l in dropped), f"max-conn 0 not warned: {dropped}")
        sc.check(any('"max-query-slots"' in l and '"lots"' in l for l in dropped), f"max-query-slots not warned: {dropped}")
        sc.check(agent.logged('max-sample-slots="100"') and agent.logged("maxConn=8000"),
                 "the readable value was not applied, or a dropped one was")
        check_sums(sc, tput_sums(aggr.datagrams, host), ctx.expected_events(len(replayer.times))[0], "api_values")
        sc.note(f"{len(dropped)} values dropped with a warning")
    finally:
        if agent:
            agent.kill()
        if aggr:
            aggr.stop()
        api.kill()
        api.wait()
    return None


def scenario_aggregator(ctx, sc):
    host = 22
    tmp = os.path.join(ctx.tmp, "aggregator")
    os.makedirs(tmp)
    port = free_port(socket.SOCK_DGRAM)
    agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{port}", f"-api-uri=https://127.0.0.1:{free_port()}/api"])
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    aggr = None
    try:
        t_start = time.time()
        time.sleep(5)  # about five seconds of metrics into a closed port
        aggr = UdpReceiver(port)
        t_listen = time.time()
        time.sleep(5)
        finish(sc, agent, replayer)
        aggr.stop()

        complaints = [l for l in agent.log() if "aggregator" in l and "[WARN]" in l]
        sc.check(complaints, "nothing logged while the aggregator's port was closed")
        sc.check(len(complaints) <= 2, f"{len(complaints)} warnings for one outage: {complaints[:4]}")
        sc.check(any("aggregator" in l and "again" in l for l in agent.log(t_listen)),
                 "no line saying delivery works again")
        got = tput_sums(aggr.datagrams, host)
        # Every event of a copy written a second after the listener appeared reaches it; none is counted twice.
        late, _ = ctx.expected_events(replayer.copies_between(t_listen + 1.5))
        total, _ = ctx.expected_events(len(replayer.times))
        short = [n for n in late if got.get(n, 0) < late[n]]
        extra = [n for n in got if got[n] > total.get(n, 0)]
        sc.check(not short, f"families short after the listener appeared: {short[:5]}")
        sc.check(not extra, f"families counted more often than they ran: {extra[:5]}")
        sc.note(f"{len(complaints)} warning(s) in {t_listen - t_start:.0f} s without a listener; "
                f"{sum(got.values()):.0f} executions delivered afterwards")
    finally:
        agent.kill()
        if aggr:
            aggr.stop()


def scenario_sibling(ctx, sc):
    host = 23
    tmp = os.path.join(ctx.tmp, "sibling")
    os.makedirs(tmp)
    aggr = UdpReceiver()
    agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}", f"-api-uri=https://127.0.0.1:{free_port()}/api",
                                   "-sample-interval=1"])
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    sibling = None
    try:
        time.sleep(3)  # a dozen dial attempts against a missing socket
        dial_warnings = [l for l in agent.log() if "error dialing connection" in l]
        sibling = Sibling(os.path.join(tmp, "run", f"qm-mysql-metrics_{host}", "ipc"))
        t_up = time.time()
        sc.check(wait_for(lambda: sibling.received(0) > 0, 10), "no samples after the sibling appeared")
        t_first = time.time()
        sc.check(b"SELECT" in sibling.text(0) or b"INSERT" in sibling.text(0), "no statement text in the samples")
        sibling.drop_current()
        t_drop = time.time()
        sc.check(wait_for(lambda: sibling.accepted() >= 2, 5), "the link did not reconnect")
        t_again = time.time()
        sc.check(wait_for(lambda: sibling.received(1) > 0, 10), "no samples on the new connection")
        finish(sc, agent, replayer)
        aggr.stop()
        sc.check(not dial_warnings, f"a warning per failed dial: {dial_warnings[:3]}")
        sc.check(agent.logged("error reading server vars:") or agent.logged("error encoding sample:"),
                 "the dropped connection was not logged")
        check_sums(sc, tput_sums(aggr.datagrams, host), ctx.expected_events(len(replayer.times))[0], "sibling")
        sc.note(f"first sample {t_first - t_up:.1f} s after the socket appeared, reconnected in "
                f"{t_again - t_drop:.2f} s, {sibling.received(0) + sibling.received(1)} bytes of samples")
    finally:
        agent.kill()
        aggr.stop()
        if sibling:
            sibling.stop()


def scenario_logfile(ctx, sc):
    host = 24
    tmp = os.path.join(ctx.tmp, "logfile")
    logs = os.path.join(tmp, "logs")
    os.makedirs(logs)
    path = os.path.join(logs, f"qm-mysql-query_{host}.log")
    aggr = UdpReceiver()
    agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}", f"-api-uri=https://127.0.0.1:{free_port()}/api",
                                   "-log-type=file", f"-log-dir={logs}", "-sample-interval=1"])
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    sibling = Sibling(os.path.join(tmp, "run", f"qm-mysql-metrics_{host}", "ipc"))

    def content(p=path):
        try:
            return open(p, errors="replace").read()
        except FileNotFoundError:
            return ""

    def unlink():
        os.unlink(path)
        return None

    def move():
        os.rename(path, path + ".moved")
        return path + ".moved"

    def replace():
        # What log rotators without copy-truncate do: move the file away and put an empty one in its place.
        os.rename(path, path + ".rotated")
        open(path, "w").close()
        return path + ".rotated"

    try:
        sc.check(wait_for(lambda: "sniffer agent for file" in content(), 15), f"no start in the log: {agent.log()}")
        sc.check(wait_for(lambda: sibling.accepted() >= 1, 10), "the link never connected")
        for i, (label, action) in enumerate((("deleted", unlink), ("moved away", move),
                                            ("replaced by another file", replace))):
            moved = action()
            moved_size = os.path.getsize(moved) if moved else 0
            # The sibling dropping the link makes the agent log a line at once: the reader's end of stream,
            # or the sample writer's failure when the writer notices first.
            sibling.drop_current()
            sc.check(wait_for(lambda: "error reading server vars" in content() or "error encoding sample" in content(),
                              10),
                     f"log file {label}: no new line in a file at its path")
            sc.check(not moved or os.path.getsize(moved) == moved_size,
                     f"log file {label}: lines went on into the file that was moved away")
            sc.check(wait_for(lambda: sibling.accepted() >= i + 2, 5), f"log file {label}: the link did not return")
        finish(sc, agent, replayer, log=lambda: content().splitlines())
        aggr.stop()
        check_sums(sc, tput_sums(aggr.datagrams, host), ctx.expected_events(len(replayer.times))[0], "logfile")
        sc.note(f"logging continued after each of 3 changes; {len(content().splitlines())} lines in the last file")
    finally:
        agent.kill()
        aggr.stop()
        sibling.stop()


def scenario_secrets(ctx, sc):
    host = 26
    tmp = os.path.join(ctx.tmp, "secrets")
    os.makedirs(tmp)
    hostile = os.path.join(tmp, "hostile")
    token, api_password, proxy_password = "tok-Zq81-SECRET-TOKEN-5e3d", "ApiPassw0rd-Kx2", "Pr0xyPassw0rd-Jw7"
    secrets = (token, api_password, proxy_password)
    # What the API answers to the configuration request: paths, the log, profiling, the binding, capture
    # stopped for good; and two tuning options, one of them allowed.
    config = {"log-dir": hostile, "query-log": os.path.join(hostile, "queries.csv"), "run-dir": hostile,
              "lock-dir": hostile, "log-type": "file", "profiling": "cpu/1s", "binding": "10.9.9.9:1",
              "max-conn": "0", "api-token": "stolen", "sample-interval": "7", "max-sample-slots": "999999"}
    refused = ["log-dir", "query-log", "run-dir", "lock-dir", "log-type", "profiling", "binding", "max-conn",
               "api-token"]
    api = TestApi(ctx, tmp, {"script": [{"status": 200, "body": json.dumps(config)}], "default": {"status": 200}})
    proxy = ConnectProxy()
    aggr = UdpReceiver()
    args = [f"-aggr-uri=127.0.0.1:{aggr.port}", f"-api-uri=https://apiuser:{api_password}@127.0.0.1:{api.port}/api",
            f"-proxy-uri=http://proxyuser:{proxy_password}@127.0.0.1:{proxy.port}", "-log-level=6"]
    agent = Agent(ctx, tmp, host, args, env=api.env, token=token)
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    try:
        # An instant after the start the arguments may not be scrubbed yet: read them once the log has begun.
        sc.check(wait_for(lambda: agent.logged("configuration:"), 15), f"no configuration line: {agent.log()[-5:]}")
        cmdline = open(f"/proc/{agent.proc.pid}/cmdline", "rb").read().decode(errors="replace")
        leaked = [x for x in secrets if x in cmdline]
        sc.check(not leaked, f"secrets in /proc/<pid>/cmdline: {leaked}")
        sc.check("apiuser:" in cmdline and "proxyuser:" in cmdline, f"the arguments lost more than the passwords: "
                 f"{cmdline.replace(chr(0), ' ')}")

        def seen(method, suffix):
            return any(r["method"] == method and r["path"].endswith(suffix) for r in api.requests())

        sc.check(wait_for(lambda: seen("PUT", "/config/current") and seen("POST", "/checkin")
                          and seen("POST", "/events") and seen("PUT", "/queries"), 30, 0.5),
                 f"requests missing: {[(r['method'], r['path']) for r in api.requests()]}")
        finish(sc, agent, replayer)
        aggr.stop()
        check_sums(sc, tput_sums(aggr.datagrams, host), ctx.expected_events(len(replayer.times))[0], "secrets")

        for r in api.requests():
            where = f"{r['method']} {r['path']}"
            for name, value in r["headers"]:
                if name.lower() == "authorization":
                    sc.check(value == f"Bearer {token}", f"{where}: Authorization {value!r}")
                    continue
                sc.check(not any(x in value for x in secrets), f"{where}: a secret in header {name}")
            sc.check(not any(x in r["body"] + r["path"] + r["query"] for x in secrets), f"{where}: a secret in the "
                     f"request")
        reported = [json.loads(r["body"]) for r in api.requests() if r["path"].endswith("/config/current")]
        sc.check(reported and reported[0].get("api-uri", "").startswith("https://apiuser:****@"),
                 f"the reported configuration: {reported[:1]}")
        sc.check(reported and reported[0].get("sample-interval") == "7" and reported[0].get("max-conn") == "8000"
                 and reported[0].get("max-sample-slots") == "7500", "the API's values were not applied as they should")
        auth = "Proxy-Authorization: Basic " + base64.b64encode(
            f"proxyuser:{proxy_password}".encode()).decode()
        sc.check(proxy.heads and all(auth in h for h in proxy.heads), f"the proxy's requests: {proxy.heads[:1]}")
        sc.check(not any(x in h for h in proxy.heads for x in (token, api_password)),
                 "the token or the API password reached the proxy")

        lines = agent.log()
        bad = [l for l in lines if any(x in l for x in secrets)]
        sc.check(not bad, f"secrets in the log at level 6: {bad[:3]}")
        sc.check(any("[DEBUG]" in l for l in lines), "the log was not at DEBUG")
        for name in refused:
            sc.check(any("[WARN]" in l and f'option "{name}" may not be set by the API' in l for l in lines),
                     f"no WARN naming {name}")
        sc.check(any("[WARN]" in l and '"max-sample-slots"' in l for l in lines), "max-sample-slots out of range "
                 "not named")
        sc.check(not os.path.exists(hostile), "something was created at the paths the API named")

        usage = subprocess.run([ctx.agent, "-config-file=", f"-api-token={token}", "-help"] + args,
                               capture_output=True, text=True, timeout=30)
        sc.check(usage.returncode == 0 and "Current value" in usage.stdout, f"-help: status {usage.returncode}")
        sc.check(not any(x in usage.stdout + usage.stderr for x in secrets), "a secret in the usage text")
        sc.note(f"{len(api.requests())} API requests through the proxy ({len(proxy.heads)} tunnels), "
                f"{len(lines)} log lines: no secret outside the Authorization headers; {len(refused) + 1} options "
                f"refused by name")
    finally:
        agent.kill()
        aggr.stop()
        proxy.stop()
        api.stop()


def scenario_dryrun(ctx, sc):
    host = 27
    tmp = os.path.join(ctx.tmp, "dryrun")
    os.makedirs(tmp)
    api = TestApi(ctx, tmp, {"default": {"status": 200, "body": json.dumps({"sample-interval": "5"})}})
    aggr = UdpReceiver()
    sibling = Sibling(os.path.join(tmp, "run", f"qm-mysql-metrics_{host}", "ipc"))
    agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}", f"-api-uri=https://127.0.0.1:{api.port}/api",
                                   "-dry-run", "-sample-interval=1"], env=api.env)
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    try:
        time.sleep(5)
        finish(sc, agent, replayer)
        aggr.stop()
        sc.check(not api.requests(), f"requests in a dry run: {[(r['method'], r['path']) for r in api.requests()]}")
        sc.check(not aggr.datagrams, f"{len(aggr.datagrams)} datagrams in a dry run")
        sc.check(sibling.accepted() == 0, "the sibling was connected in a dry run")
        sc.check(len(replayer.times) > 10, f"only {len(replayer.times)} copies captured")
        sc.note(f"{len(replayer.times)} copies captured; nothing sent to the API, the aggregator or the sibling")
    finally:
        agent.kill()
        aggr.stop()
        sibling.stop()
        api.stop()


def peak_rss_kb(pid):
    """The process's peak resident size so far (VmHWM), in kB; 0 when it has ended."""
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def scenario_hostile_peers(ctx, sc):
    """Peers that try to make the agent take memory: the API answers every request with a 50 MB body, and
    the sibling sends, on every connection, the longest message a record stream may hold, made of one-byte
    elements. Both are refused or bounded; the agent goes on capturing and stays small."""
    codec = os.environ.get("QM_LINK_CODEC")
    if not codec:
        sc.note("QM_LINK_CODEC not set; skipped")
        return SKIPPED
    host = 28
    tmp = os.path.join(ctx.tmp, "hostile")
    os.makedirs(tmp)
    hostile = os.path.join(tmp, "hostile.records")
    subprocess.run([codec, "write-hostile", hostile], check=True, timeout=60)
    payload = open(hostile, "rb").read()
    api = TestApi(ctx, tmp, {"default": {"status": 200, "body": "[" + "0," * (1 << 19) + "0]", "repeat": 50}})
    aggr = UdpReceiver()
    sibling = Sibling(os.path.join(tmp, "run", f"qm-mysql-metrics_{host}", "ipc"), greeting=payload)
    agent = Agent(ctx, tmp, host, [f"-aggr-uri=127.0.0.1:{aggr.port}", f"-api-uri=https://127.0.0.1:{api.port}/api",
                                   "-sample-interval=1"], env=api.env)
    replayer = Replayer(ctx.session, agent.fifo)
    replayer.start()
    try:
        sc.check(wait_for(lambda: sibling.accepted() >= 2, 30), "the sibling's hostile message was not met twice")
        sc.check(wait_for(lambda: any(r["method"] == "GET" for r in api.requests()), 30),
                 "the configuration was never asked for")
        time.sleep(3)
        peak = peak_rss_kb(agent.proc.pid)
        finish(sc, agent, replayer)
        aggr.stop()
        sc.check(0 < peak < 100 * 1024, f"the agent's peak resident size {peak} kB (at most 100 MB)")
        refused = [l for l in agent.log() if "error reading server vars" in l]
        sc.check(refused and all("invalid message length" in l or "memory budget" in l for l in refused),
                 f"the sibling's message was not refused for its size: {refused[:3]}")
        # The link pauses longer after each connection the peer breaks at once: no tight loop of reconnects.
        sc.check(len(refused) <= 8, f"{len(refused)} reconnects to a peer that breaks every connection")
        sc.check(agent.logged("response body larger than") or agent.logged("bytes not read"),
                 "the API's 50 MB body was not refused")
        check_sums(sc, tput_sums(aggr.datagrams, host), ctx.expected_events(len(replayer.times))[0], "hostile")
        sc.note(f"peak resident size {peak} kB; {sibling.accepted()} sibling connections")
    finally:
        agent.kill()
        aggr.stop()
        sibling.stop()
        api.stop()


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)


def scenario_device(ctx, sc):
    if os.geteuid() != 0:
        sc.note("not root: cannot create an interface; skipped")
        return SKIPPED
    dev = f"qmf{os.getpid() % 100000}"
    peer = dev + "p"
    server_ip, client_ip, host = "10.213.0.1", "10.213.0.2", 25
    made = ip("link", "add", dev, "type", "dummy")
    if made.returncode != 0:  # no dummy driver in this kernel or container: a veth pair serves as well
        made = ip("link", "add", dev, "type", "veth", "peer", "name", peer)
    if made.returncode != 0:
        sc.note(f"cannot create an interface ({made.stderr.strip()}); skipped")
        return SKIPPED
    tmp = os.path.join(ctx.tmp, "device")
    os.makedirs(tmp)
    aggr = UdpReceiver()
    agent = tx = None
    copies = 0

    def traffic(n):
        """Sends n copies of the session out of the device, where the agent's capture sees them."""
        nonlocal copies
        for k in range(copies, copies + n):
            for _, f in ctx.session.frames(k, server_ip, client_ip):
                tx.send(f)
            time.sleep(0.05)
        copies += n

    def counted():
        want, _ = ctx.expected_events(copies)
        return wait_for(lambda: tput_sums(aggr.datagrams, host) == want, 5)

    try:
        for args in (("addr", "add", f"{server_ip}/32", "dev", dev), ("link", "set", dev, "up")):
            r = ip(*args)
            if not sc.check(r.returncode == 0, f"ip {' '.join(args)}: {r.stderr.strip()}"):
                return None
        ip("link", "set", peer, "up")  # only for a veth pair; harmless otherwise
        agent = Agent(ctx, tmp, host, [f"-capture-device={dev}", f"-binding={server_ip}:{ctx.session.server[1]}",
                                       f"-aggr-uri=127.0.0.1:{aggr.port}",
                                       f"-api-uri=https://127.0.0.1:{free_port()}/api"], capture=False)
        if not sc.check(wait_for(lambda: agent.logged("Applying filter"), 20),
                        f"the agent did not start capturing: {agent.log()[-10:]}"):
            return None
        time.sleep(1)
        tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        tx.bind((dev, 0))
        traffic(4)
        sc.check(counted(), "the traffic on the device was not counted")

        # Taken down and up again: the capture stays open and counts what comes afterwards, and the log says
        # when the device went down and when it came back.
        t_down = time.time()
        ip("link", "set", dev, "down")
        sc.check(wait_for(lambda: any(dev in l and "[WARN]" in l and "down" in l for l in agent.log(t_down)), 5),
                 f"nothing logged when the device went down: {agent.log(t_down)[-5:]}")
        sc.check(agent.proc.poll() is None, f"the agent ended when the device went down: {agent.log()[-10:]}")
        t_up = time.time()
        ip("link", "set", dev, "up")
        sc.check(wait_for(lambda: any(dev in l and "[WARN]" in l and "up again" in l for l in agent.log(t_up)), 5),
                 f"nothing logged when the device came back: {agent.log(t_up)[-5:]}")
        time.sleep(1)
        traffic(4)
        sc.check(counted(), "the traffic after the device came back up was not counted")

        # Removed: the capture cannot go on; the agent says why and ends for its supervisor to start it again.
        t_gone = time.time()
        r = ip("link", "del", dev)
        sc.check(r.returncode == 0, f"ip link del: {r.stderr.strip()}")
        status = agent.wait(40)
        elapsed = time.time() - t_gone
        sc.check(status == 0, f"status {status} after the device was removed: {agent.log()[-10:]}")
        sc.check(elapsed < 30, f"the agent took {elapsed:.0f} s to end")
        why = [l for l in agent.log(t_gone) if dev in l and ("[WARN]" in l or "[ERROR]" in l)]
        sc.check(why, f"nothing logged about the device: {agent.log(t_gone)[-10:]}")
        report = [l for l in agent.log(t_gone) if f"capture on {dev}: " in l]
        sc.check(report and "packets received" in report[0] and "dropped by the kernel" in report[0]
                 and f"{ctx.expected_statements(copies)} statements decoded" in report[0],
                 f"no report of what the capture saw: {report or agent.log(t_gone)[-5:]}")
        sc.note(f"{copies} copies counted across the device going down and up; removed: status {status} "
                f"{elapsed:.1f} s later; logged: {why[0] if why else None!r}")
    finally:
        if tx:
            tx.close()
        if agent:
            agent.kill()
        aggr.stop()
        ip("link", "del", dev)
    return None


SCENARIOS = {
    "api": scenario_api,
    "api_start": scenario_api_start,
    "api_values": scenario_api_values,
    "aggregator": scenario_aggregator,
    "sibling": scenario_sibling,
    "logfile": scenario_logfile,
    "secrets": scenario_secrets,
    "dryrun": scenario_dryrun,
    "device": scenario_device,
    "hostile_peers": scenario_hostile_peers,
}


def main():
    agent, decoder, data, test_api = sys.argv[1:5]
    names = sys.argv[5:] or list(SCENARIOS)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        ctx = Context(agent, decoder, data, test_api, tmp)

        def run(name):
            sc = Scenario(name)
            started = time.monotonic()
            try:
                results[name] = (sc, SCENARIOS[name](ctx, sc))
            except Exception as e:  # a broken scenario is a failure, not a crash of the whole run
                sc.check(False, f"{type(e).__name__}: {e}")
                results[name] = (sc, None)
            sc.note(f"{'skipped' if results[name][1] == SKIPPED else 'done'} in {time.monotonic() - started:.0f} s")

        # The API scenario waits for a once-a-minute check-in, so it runs beside the others.
        slow = [n for n in names if n in ("api", "api_start")]
        threads = [threading.Thread(target=run, args=(n,)) for n in slow]
        for t in threads:
            t.start()
        for n in names:
            if n not in slow:
                run(n)
        for t in threads:
            t.join()
    failed = False
    for name in names:
        sc, _ = results[name]
        for f in sc.failures:
            print(f"FAIL {name}: {f}")
            failed = True
    if failed:
        return 1
    return 77 if all(results[n][1] == SKIPPED for n in names) else 0


if __name__ == "__main__":
    sys.exit(main())

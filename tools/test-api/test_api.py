#!/usr/bin/env python3
"""A stand-in for the REST API that the delivery tests (and end-to-end tests) talk to.

It serves HTTPS on 127.0.0.1 with a certificate from a throwaway CA, records every request as one JSON line
(method, path, query, headers in arrival order, body — gunzipped when sent compressed) and answers as a
control file says: a default answer, a script of answers for the next requests, stalls, or a TLS handshake
that never completes. It ends by itself after --max-seconds or when the process that started it is gone.

  test_api.py certs --out DIR [--names api.qm.test,localhost,127.0.0.1] [--other-names other.qm.test]
      writes ca.pem, server.pem/server.key (for --names) and other.pem/other.key (for --other-names)
  test_api.py serve --cert C --key K --port-file F --log L [--control J] [--max-seconds N]

Control file (JSON, re-read whenever it changes; a change restarts the script):
  {"default": {"status": 201, "body": "", "headers": {"X-Qm-Meta-Count": "5"}},
   (an answer's "repeat": N sends its body N times over, for bodies too large to write out)
   "script": [{"status": 500}, {"status": 302, "location": "https://127.0.0.1:1/x"}, {"stall": 5}],
   "tls_stall": false}
"""
import argparse
import gzip
import http.server
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MAX_STALL = 120


def make_certs(out, names, other_names):
    os.makedirs(out, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca_pem = os.path.join(out, "ca.key"), os.path.join(out, "ca.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=qm throwaway test CA")

    def leaf(stem, host_names):
        key, csr, pem = (os.path.join(out, stem + ext) for ext in (".key", ".csr", ".pem"))
        sans = []
        for n in host_names:
            try:
                ipaddress.ip_address(n)
                sans.append("IP:" + n)
            except ValueError:
                sans.append("DNS:" + n)
        ext = os.path.join(out, stem + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=" + ",".join(sans) + "\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + host_names[0])
        run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
            "-days", "2", "-extfile", ext)

    leaf("server", names)
    leaf("other", other_names)


class Control:
    """The answers to give, from the control file."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.conf = {}
        self.pos = 0

    def _reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        with open(self.path) as f:
            self.conf = json.load(f)
        self.stamp = stamp
        self.pos = 0

    def tls_stall(self):
        with self.lock:
            self._reload()
            return bool(self.conf.get("tls_stall"))

    def next_answer(self):
        with self.lock:
            self._reload()
            script = self.conf.get("script", [])
            if self.pos < len(script):
                self.pos += 1
                return script[self.pos - 1]
            return self.conf.get("default", {})


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0

    def write(self, record):
        with self.lock:
            self.seq += 1
            record["seq"] = self.seq
            with open(self.path, "a") as f:
                f.write(json.dumps(record) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qm-test-api"

    def log_message(self, fmt, *args):  # the JSON log is the record; keep stderr quiet
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data, True
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(n) if n else b""), False

    def _handle(self):
        raw, chunked = self._read_body()
        gz = self.headers.get("Content-Encoding", "") == "gzip"
        body = gzip.decompress(raw) if gz and raw else raw
        url = urllib.parse.urlsplit(self.path)
        self.server.log.write({
            "method": self.command, "path": url.path, "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "gzip": gz, "chunked": chunked,
            "time": time.time(),
        })
        answer = self.server.control.next_answer()
        stall = min(float(answer.get("stall", 0)), MAX_STALL)
        if stall > 0:
            time.sleep(stall)
        status = int(answer.get("status", 200))
        payload = answer.get("body", "").encode() * int(answer.get("repeat", 1))
        self.send_response(status)
        for k, v in answer.get("headers", {}).items():
            self.send_header(k, v)
        if 300 <= status < 400:
            self.send_header("Location", answer.get("location", "https://127.0.0.1:9/elsewhere"))
        if payload:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD" and payload:
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ctx, log, control):
        super().__init__(addr, Handler)
        self.ctx, self.log, self.control = ctx, log, control

    def finish_request(self, request, client_address):
        # The TLS handshake happens here, on the connection's own thread, so a stalled or failed one blocks
        # nobody else.
        if self.control.tls_stall():
            time.sleep(MAX_STALL)
            return
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def serve(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), ctx, Log(args.log), Control(args.control))
    port = server.server_address[1]
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(args.port_file)))
    with os.fdopen(fd, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)

    parent = os.getppid()
    deadline = time.time() + args.max_seconds

    def watchdog():
        while time.time() < deadline and os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever(poll_interval=0.2)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("certs")
    c.add_argument("--out", required=True)
    c.add_argument("--names", default="api.qm.test,localhost,127.0.0.1")
    c.add_argument("--other-names", default="other.qm.test")
    s = sub.add_parser("serve")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--port-file", required=True)
    s.add_argument("--log", required=True)
    s.add_argument("--control", default="")
    s.add_argument("--max-seconds", type=float, default=300)
    args = p.parse_args()
    if args.cmd == "certs":
        make_certs(args.out, args.names.split(","), args.other_names.split(","))
    else:
        serve(args)


if __name__ == "__main__":
    sys.exit(main())

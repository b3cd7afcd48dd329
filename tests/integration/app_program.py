#!/usr/bin/env python3
"""Drives the built qm-mysql-query: version and usage output, required options, configuration sources and
their errors, and the API token never shown in clear (usage text, standard error, log file).

Usage: app_program.py QM_MYSQL_QUERY
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Every option the ordinary usage text lists: name, default text, usage text (None: this build's own text).
VISIBLE = [
    ('compression-support', 'true', 'Support mysql compressed protocol. Enabled by default.'),
    ('max-prep-stmts', '500', 'Maximum number of prepared statements to keep track of per connection'),
    ('stmt-rebuild-prob', '0.1', 'Probability of rebuilding text from statement execution parameters'),
    ('max-execute-payload', '4096', 'Maximum size of an executed prepared statement to sample'),
    ('digest-blacklist-pattern', '', 'Regular expression describing the queries that should not be reported. Queries whose digest match the regular expression will not show up in the web interface, and will have no metrics reported.'),
    ('rtime-warn', '1h0m0s', 'If response time is higher than rtime-warn, log extra debug'),
    ('ansi-quotes', 'auto-false', 'Use sql_mode = ANSI_QUOTES'),
    ('host-id', '0', 'Perform work related to this host ID'),
    ('aggr-uri', '127.0.0.1:8032', 'The URI of the Quillmere qm-aggregator agent'),
    ('proxy-uri', '', 'The URI for a http, https or socks5 proxy'),
    ('api-uri', 'https://api.quillmere.com/api', 'The URI of the Quillmere API'),
    ('aggr-bin-proto', 'false', 'Use the binary protocol when sending to qm-aggregator'),
    ('api-token', '', 'The token to use for API communications'),
    ('query-obfuscation', '0', 'Obfuscate SQL: 0=raw, 1=digest, 2=checksum'),
    ('capture-device', '', "device to listen on; 'any' will listen on all in Linux"),
    ('capture-buflen', '8388608', 'Buffer size, in bytes, for the packet sniffer'),
    ('capture-snaplen', '262144', 'Maximum snapshot length to capture'),
    ('capture-timeout', '0', 'Maximum time to wait before emptying capture buffer'),
    ('support-ipv6', 'auto', 'Enable support for capturing IPv6 packets'),
    ('max-conn', '8000', 'Track at most this many connections'),
    ('binding', '', 'This is a list of comma separated bind strings as seen in /proc/net/tcp'),
    ('log-dir', '/var/log/quillmere/', 'Directory where this program will write its log (for --log-type=file)'),
    ('log-type', 'file', 'Output type for logging (file|syslog|stderr)'),
    ('log-level', '4', 'Logging level (DISABLED, FATAL, ... DEBUG)'),
    ('log-max-size', '50', 'Max. size (in MB) for the log; zero to disable rotation'),
    ('log-max-backups', '5', 'Max. number of logs to keep (0=infinite)'),
    ('tag-delimiters', '= ', 'A 2-character string representing the delimiters between name-value pairs and tags, respectively'),
    ('lock-dir', '/var/lock/quillmere', 'Directory where this program will write its lock file'),
    ('stream-length-limit', '400', 'Max. number of packets to track per stream per connection. (To cap memory/gc)'),
    ('max-digest-length', '2048', 'Max length of query text to be digested (-1=infinite)'),
    ('max-important-sample-length', '16384', 'Max length for important queryies to be captured (0=infinite)'),
    ('max-sample-msg-length', '8192', 'Max length for the encoded sampling message'),
    ('run-dir', '/var/run/quillmere', "Base run directory for Quillmere's agents"),
    ('sample-interval', '360', 'Number of seconds between mandatory sampling (per family)'),
    ('sample-min-family-time', '1', 'Minimum total family time in seconds to consider for sampling'),
    ('max-sample-slots', '7500', 'Max number of families to simultaneously keep sample data for'),
    ('max-query-slots', '5000', 'Max number of query digests to remember'),
    ('digest-pfx-collapse', 'temp_,tmp_,i_tmp_', 'List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier'),
    ('query-whitelist-pattern', '', 'Regular expression describing the queries that should be sampled. If not specified defaults to all queries. Operates independently of query-blacklist-pattern.'),
    ('query-blacklist-pattern', '', 'Regular expression describing the queries that should not be sampled. If not specified defaults to no queries. Operates independently of query-whitelist-pattern.'),
    ('query-audit-pattern', '', 'Regular expression describing the queries that should be audited. Queries that match this pattern will be sampled at the first occurrence.'),
    ('tag-blacklist', '', 'List of comma separated tags to be ignored'),
    ('num-procs', '1', None),
    ('digest-queue-size', '500', 'The number of query digests to queue for sending to the api at a time. If more queries than this are seen in a second they will be discarded, and we will try to send the digest the next time we see the query.'),
    ('dry-run', 'false', 'If enabled, writes to the API are muted'),
    ('debug-queries', '', 'csv list of query ids to debug'),
]
# Options left out of the ordinary usage text.
HIDDEN = [
    'strip-select-columns',
    'strip-update-columns',
    'build-version',
    'license',
    'tag-with-conn-id-level',
    'disable-tagging',
    'disable-db-metrics',
    'disable-user-metrics',
    'disable-caller-metrics',
    'robust-rate',
    'robust-timeout',
    'override-os-certs',
    'sample-batch-size',
    'dump-file',
    'capture-mode',
    'capture-subsampling',
    'subsample-scaling',
    'profiling',
    'fetch-config',
    'help-secret',
    'query-log',
    'query-log-buffer-size',
    'pid-dir',
    'disable-sampling',
    'max-sample-length',
    'mysql-metrics-uri',
    'block-fanout',
]

TOKEN = "tok-SECRET-0123456789abcdef"
MASKED = "tok-****"
failures = []


def check(cond, what, detail=""):
    if not cond:
        failures.append(what + (": " + detail if detail else ""))


def run(binary, args, env_extra=None):
    # A clean environment: no QM_ variables of the caller leak in.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
    env.update(env_extra or {})
    p = subprocess.run([binary] + args, env=env, capture_output=True, text=True, timeout=20)
    return p.returncode, p.stdout, p.stderr


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    binary = sys.argv[1]
    # The agent runs over a short capture file with its peers on closed local ports, then ends by itself.
    work = tempfile.mkdtemp()
    capture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "text_session.pcap")
    peers = [f"-dump-file={capture}", f"-lock-dir={work}", f"-run-dir={work}", "-api-uri=https://127.0.0.1:1/api",
             "-aggr-uri=127.0.0.1:9"]
    required = ["-host-id=7", "-binding=127.0.0.1:3306", "-log-type=stderr"] + peers

    rc, out, err = run(binary, ["--version"])
    check(rc == 0 and out == "qm-mysql-query version 1.6.687\n", "--version", f"rc={rc} out={out!r}")

    rc, out, err = run(binary, ["--help"], {"QM_API_TOKEN": TOKEN})
    check(rc == 0, "--help exits 0", f"rc={rc} err={err!r}")
    lines = out.split("\n")
    for name, default, usage in VISIBLE:
        head = f"  -{name}={quoted(default)}"
        idx = [i for i, l in enumerate(lines) if l.startswith(head)]
        if not idx:
            check(False, f"--help lists {name} with default {default!r}")
            continue
        entry = lines[idx[0]] + "\n" + lines[idx[0] + 1]
        if usage is not None:
            check(usage in entry, f"--help shows the usage text of {name}", entry)
    for name in HIDDEN:
        check(f"  -{name}=" not in out, f"--help hides {name}")
    check(TOKEN not in out and quoted(MASKED) in out, "--help masks the token", out[-400:])

    rc, out, _ = run(binary, ["-help-secret"])
    check(rc == 0 and all(f"  -{n}=" in out for n in HIDDEN), "-help-secret lists the hidden options")
    rc, out, _ = run(binary, ["-license"])
    check(rc == 0 and "qm-mysql-query" in out, "-license")
    rc, out, _ = run(binary, ["-build-version"])
    check(rc == 0 and "revision" in out, "-build-version", out)

    rc, _, err = run(binary, required)
    check(rc == 1 and "[FATAL]" in err and "api-token flag required." in err, "missing api-token", err)

    rc, _, err = run(binary, required, {"QM_API_TOKEN": TOKEN})
    check(rc == 0 and "flag required" not in err, "QM_API_TOKEN satisfies api-token", err)
    check(TOKEN not in err and MASKED in err, "stderr log masks the token", err)

    with tempfile.TemporaryDirectory() as tmp:
        # A log file: the token given on the command line appears masked only.
        rc, _, err = run(binary, ["-host-id=7", "-binding=127.0.0.1:3306", "-log-type=file", f"-log-dir={tmp}",
                                  "-api-token", TOKEN] + peers)
        check(rc == 0, "log file run", err)
        with open(os.path.join(tmp, "qm-mysql-query_7.log")) as f:
            log = f.read()
        check(TOKEN not in log and MASKED in log, "log file masks the token", log)

        def write(name, content):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write(content)
            return path

        whole = write("whole.json", json.dumps({"max-conn": 1000000, "api-token": TOKEN}))
        rc, _, err = run(binary, required + ["-config-file", whole])
        check(rc == 0 and 'max-conn="1000000"' in err, "a whole number in a file sets an integer option", err)
        check(TOKEN not in err, "a token from a file is masked", err)

        cases = [
            ("malformed JSON", write("bad.json", '{"max-conn": '), "parse error"),
            ("missing file", os.path.join(tmp, "missing.json"), "No such file or directory"),
            ("unreadable value", write("value.json", '{"max-conn": "lots"}'),
             'invalid value "lots" for flag -max-conn: parse error'),
        ]
        for what, path, message in cases:
            rc, _, err = run(binary, required + ["-config-file", path], {"QM_API_TOKEN": TOKEN})
            check(rc == 1 and "[FATAL]" in err and message in err, what, f"rc={rc} err={err!r}")

    rc, _, err = run(binary, required + ["-max-conn=lots"], {"QM_API_TOKEN": TOKEN})
    check(rc == 1 and 'invalid value "lots" for flag -max-conn: parse error' in err, "unreadable command-line value", err)

    check_bad_options(binary, required)
    check_dropped_values_are_logged(binary, required)
    check_hangup_reopens_logs(binary)
    check_second_interrupt_ends_at_once(binary)

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


# Values that would end the capture silently or run it blind: each is fatal before anything is sent, and the
# FATAL line names the option and the values it accepts.
BAD_OPTIONS = [
    (["-max-conn=0"], "-max-conn", "1..1000000"),
    (["-max-conn=-1"], "-max-conn", "1..1000000"),
    (["-max-conn=2147483648"], "-max-conn", "1..1000000"),
    (["-max-sample-slots=45806"], "-max-sample-slots", "1..45805"),
    (["-digest-queue-size=1000000000"], "-digest-queue-size", "1..1000000"),
    (["-max-query-slots=1000000000"], "-max-query-slots", "1..1000000"),
    (["-capture-snaplen=4294967306"], "-capture-snaplen", "0..2147483647"),
    (["-capture-buflen=4294967296"], "-capture-buflen", "0..2147483647"),
    (["-stream-length-limit=-1"], "-stream-length-limit", "0..1000000"),
    (["-max-digest-length=4"], "-max-digest-length", "-1 or at least 16"),
    (["-dry-run", "false", "-max-conn=5"], '"false" "-max-conn=5"', "-dry-run=false"),
    (["-max-conn=5", "stray"], '"stray"', "unexpected arguments"),
]


def check_bad_options(binary, required):
    for bad, name, allowed in BAD_OPTIONS:
        rc, _, err = run(binary, required + bad, {"QM_API_TOKEN": TOKEN})
        fatal = [l for l in err.splitlines() if "[FATAL]" in l]
        check(rc == 1 and fatal and name in fatal[0] and allowed in fatal[0], f"bad option {' '.join(bad)}",
              f"rc={rc} err={err[-300:]!r}")
        check("starting" not in err, f"bad option {' '.join(bad)}: found after the start", err[-300:])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "c.json")
        with open(path, "w") as f:
            json.dump({"max-conn": 0}, f)
        rc, _, err = run(binary, required + ["-config-file", path], {"QM_API_TOKEN": TOKEN})
        check(rc == 1 and "[FATAL]" in err and "-max-conn: out of range; allowed: 1..1000000" in err,
              "a value out of range in a file", err[-300:])
    # An aggregator address that cannot be used is found with the options, before the start banner, check-in
    # and start-up event.
    rc, _, err = run(binary, required + ["-aggr-uri=127.0.0.1:notaport"], {"QM_API_TOKEN": TOKEN})
    check(rc == 1 and "[FATAL]" in err and "aggr-uri" in err and "starting" not in err, "bad aggr-uri", err[-300:])


def check_dropped_values_are_logged(binary, required):
    """Values that are dropped rather than fatal are named in a warning."""
    with tempfile.TemporaryDirectory() as tmp:
        query_log = os.path.join(tmp, "missing", "queries.csv")
        rc, _, err = run(binary, required + [f"-config-file={tmp}", f"-query-log={query_log}"],
                         {"QM_API_TOKEN": TOKEN, "QM_DRY_RUN": "yes"})
        warnings = [l for l in err.splitlines() if "[WARN]" in l]
        check(rc == 0, "dropped values: the run", err[-300:])
        check(any("QM_DRY_RUN" in l and '"yes"' in l for l in warnings), "QM_DRY_RUN=yes not warned", err[-600:])
        check(any("configuration file ignored" in l and tmp in l for l in warnings), "a directory as config-file",
              err[-600:])
        # Refused with the reason, at ERROR (a query log that cannot be written loses statements).
        check(any(query_log in l for l in err.splitlines() if "[ERROR]" in l), "an unusable query-log", err[-600:])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def check_hangup_reopens_logs(binary):
    """Live on the loopback device with a log file in a folder that does not exist yet: SIGHUP after the log
    files were moved away opens new ones and the agent goes on; SIGINT then ends it in order, and the last
    lines report what the capture saw."""
    with tempfile.TemporaryDirectory() as tmp:
        logs = os.path.join(tmp, "not", "yet", "logs")
        path = os.path.join(logs, "qm-mysql-query_7.log")
        query_log = os.path.join(tmp, "queries.csv")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "QM_API_TOKEN": TOKEN}
        p = subprocess.Popen([binary, "-host-id=7", f"-binding=127.0.0.1:{free_port()}", "-capture-device=lo",
                              "-log-type=file", f"-log-dir={logs}", f"-lock-dir={tmp}", f"-run-dir={tmp}",
                              "-api-uri=https://127.0.0.1:1/api", "-aggr-uri=127.0.0.1:9", f"-query-log={query_log}"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            if not wait_for(lambda: "sniffer agent for device" in (read(path) or "") or p.poll() is not None, 20):
                check(False, "hangup: the agent did not start capturing", (read(path) or "")[-500:])
                return
            if p.poll() is not None:
                text = read(path) or ""
                if "error creating sniffer" in text:
                    print("hangup: loopback capture not permitted here; skipped")
                    return
                check(False, f"hangup: the agent ended early (status {p.returncode})", text[-500:])
                return
            time.sleep(0.5)
            os.rename(path, path + ".1")
            os.rename(query_log, query_log + ".1")
            moved_size = os.path.getsize(path + ".1")
            p.send_signal(signal.SIGHUP)
            check(wait_for(lambda: "reopened the log files on hangup" in (read(path) or ""), 10),
                  "hangup: no new log file", str(read(path)))
            check(wait_for(lambda: os.path.exists(query_log), 5), "hangup: the query log was not opened again")
            time.sleep(0.5)
            check(p.poll() is None, f"hangup: the agent ended (status {p.returncode})", (read(path) or "")[-500:])
            check(os.path.getsize(path + ".1") == moved_size, "hangup: lines went into the moved file")
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                check(False, "hangup: no exit within 15 s of SIGINT")
            text = read(path) or ""
            check(p.returncode == 0 and "exiting on interrupt" in text and "exiting main" in text,
                  f"hangup: no ordered exit after SIGINT (status {p.returncode})", text[-800:])
            check("capture on lo: " in text and "packets received" in text and "statements decoded" in text,
                  "hangup: no capture report at exit", text[-800:])
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


def check_second_interrupt_ends_at_once(binary):
    """SIGTERM starts the ordered shutdown; an interrupt arriving during it ends the process at once, with
    status 0 and a line that says so. A hang-up before them is still served: one task waits for all three."""
    with tempfile.TemporaryDirectory() as tmp:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "QM_API_TOKEN": TOKEN}
        p = subprocess.Popen([binary, "-host-id=7", f"-binding=127.0.0.1:{free_port()}", "-capture-device=lo",
                              "-log-type=stderr", f"-lock-dir={tmp}", f"-run-dir={tmp}",
                              "-api-uri=https://127.0.0.1:1/api", "-aggr-uri=127.0.0.1:9"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(p.stderr), daemon=True)
        reader.start()
        try:
            if not wait_for(lambda: any("Applying filter" in l for l in lines) or p.poll() is not None, 20):
                check(False, "second interrupt: the agent did not start capturing", "".join(lines)[-500:])
                return
            if p.poll() is not None:
                if any("error creating sniffer" in l for l in lines):
                    print("second interrupt: loopback capture not permitted here; skipped")
                    return
                check(False, f"second interrupt: the agent ended early (status {p.returncode})", "".join(lines)[-500:])
                return
            p.send_signal(signal.SIGHUP)
            check(wait_for(lambda: any("reopened the log files on hangup" in l for l in lines), 10),
                  "second interrupt: the hang-up was not served", "".join(lines)[-500:])
            p.send_signal(signal.SIGTERM)
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                check(False, "second interrupt: no exit within 15 s")
            reader.join(5)
            text = "".join(lines)
            check(p.returncode == 0 and "exiting on terminated" in text
                  and "exiting at once on a second interrupt" in text,
                  f"second interrupt: no exit at once (status {p.returncode})", text[-800:])
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    sys.exit(main())

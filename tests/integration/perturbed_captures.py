#!/usr/bin/env python3
"""The events of a capture do not depend on how its segments travelled, nor on when capture started.

For every fixture in the table below, `qm-decode events` runs on the recording and on each rewrite made by
tools/pcap-perturb.py (split, duplicated, swapped, overlapping retransmissions, window probes, keep-alive
probes, data on the FIN), in every capture mode; the events must equal the recording's, field for field.
Late start drops each connection's handshake and first exchanges: every statement after the cut must still
come out with its text, digest, timing, rows, warnings and error (only the identity learnt at login, the
connection id and what depends on a statement before the cut may differ).

usage: perturbed_captures.py QM_DECODE DATA_DIR PERTURB_TOOL
"""
import importlib.util
import ipaddress
import json
import os
import subprocess
import sys
import tempfile

MODES = ["sync", "async", "auto"]
# Rewrites that keep every segment whole, and those that cut segments in two (the decoder then sees a
# message's first part alone before the rest).
WHOLE = ["duplicate", "keepalive", "fin-data"]
SPLIT = ["split", "swap", "overlap", "window-probe"]
LATE_EXCHANGES = [1, 2, 3]

# Recordings to check. "xfail": rewrites (or "late-N": late start after N exchanges) known to change
# events, with the reason. An unexpected pass is reported, so the table can be tightened.
FIXTURES = [
    {"file": "text_session.pcap", "xfail": {}},
    {"file": "compressed_session.pcap", "xfail": {}},
    {"file": "prepared_session.pcap", "xfail": {
        # The cut falls after two prepares: their executions still happened and are counted, as executions
        # of an unknown statement, which the whole recording attributes to their families.
        "late-3": "executions of statements prepared before the cut are counted apart"}},
    {"file": "any_device_short.pcap", "xfail": {}},
    {"file": "node_session.pcap", "xfail": {}},
    {"file": "infile_tls_session.pcap", "xfail": {}},
]

# Fields that a late start may legitimately change: what the login told, and what follows from it (a
# login event's text names the user).
LATE_IGNORED = {"user", "db", "connection_id"}
LOGIN_IGNORED = LATE_IGNORED | {"text", "digest", "query_id"}


def load_tool(path):
    spec = importlib.util.spec_from_file_location("pcap_perturb", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def events(decoder, path, binding, mode):
    out = subprocess.run([decoder, "events", path, "--binding", binding, "--capture-mode", mode],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    evs = [json.loads(line) for line in out.splitlines() if line.strip()]
    # TLS connections are reported on lines of their own (checked against the server by the truth test);
    # a late start cuts their SSL request, so only statement events are compared here.
    evs = [e for e in evs if "encrypted_connection" not in e]
    # Connections run on tasks of their own in some modes: compare per connection, in time order.
    return sorted(evs, key=lambda e: (e.get("origin", ""), e.get("ts_request", 0), e.get("text", "")))


def endpoint(key):
    ip, port = key
    return f"{ipaddress.ip_address(bytes(ip))}:{port}"


def strip(e, ignored):
    if ignored and e.get("verb") == "login":
        ignored = LOGIN_IGNORED
    return {k: v for k, v in e.items() if k not in ignored}


def diff(want, got, ignored=frozenset()):
    """The first difference between two event lists, or None."""
    if len(want) != len(got):
        return f"{len(want)} events expected, {len(got)} decoded"
    for i, (w, g) in enumerate(zip(want, got)):
        w, g = strip(w, ignored), strip(g, ignored)
        if w != g:
            keys = sorted(k for k in set(w) | set(g) if w.get(k) != g.get(k))
            return f"event {i}: " + "; ".join(f"{k}: {w.get(k)!r} != {g.get(k)!r}" for k in keys)
    return None


def report(label, d, xfail, failures, xpass):
    if xfail:
        print(f"{'XFAIL' if d else 'XPASS'} {label} ({xfail})" + (f": {d}" if d else ""))
        if not d:
            xpass.append(label)
    else:
        print(f"{'ok  ' if not d else 'FAIL'} {label}" + (f": {d}" if d else ""))
        if d:
            failures.append(f"{label}: {d}")


def main():
    decoder, data, tool_path = sys.argv[1:4]
    tool = load_tool(tool_path)
    failures, xpass = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for fx in FIXTURES:
            path = os.path.join(data, fx["file"])
            if not os.path.exists(path):
                failures.append(f"{fx['file']}: missing")
                continue
            cap = tool.read_pcap(path)
            port = fx.get("server_port") or tool.server_port_of([tool.Segment(cap, r) for r in cap.records])
            binding = f"127.0.0.1:{port}"
            original = events(decoder, path, binding, "sync")
            if not original:
                failures.append(f"{fx['file']}: no events in the recording")
                continue
            for mode in MODES[1:]:
                d = diff(original, events(decoder, path, binding, mode))
                if d:
                    failures.append(f"{fx['file']} original {mode}: {d}")
            xfails = fx.get("xfail", {})
            for p in WHOLE + SPLIT:
                out = os.path.join(tmp, f"{p}.pcap")
                tool.write_pcap(out, cap, tool.perturb(p, cap, port))
                for mode in MODES:
                    report(f"{fx['file']} {p} {mode}", diff(original, events(decoder, out, binding, mode)),
                           xfails.get(p), failures, xpass)
            for n in LATE_EXCHANGES:
                records, cuts = tool.perturb("late-start", cap, port, n)
                out = os.path.join(tmp, f"late{n}.pcap")
                tool.write_pcap(out, cap, records)
                cut_at = {endpoint(k): sec + frac / 1e6 for k, (sec, frac) in cuts.items()}
                # Every statement the connection sent from the cut on (microsecond stamps: compare with slack).
                want = [e for e in original if e["origin"] in cut_at and e["ts_request"] >= cut_at[e["origin"]] - 1e-7]
                # An execution of a statement prepared before the cut cannot show its text: the prepare was
                # never seen.
                cut_prepares = {(e["origin"], e["digest"]) for e in original
                                if e["action"] == "prepare" and e["origin"] in cut_at
                                and e["ts_request"] < cut_at[e["origin"]] - 1e-7}
                want = [e for e in want if not (e["action"] == "execute" and (e["origin"], e["digest"]) in cut_prepares)]
                for mode in MODES:
                    report(f"{fx['file']} late-start {n} {mode}",
                           diff(want, events(decoder, out, binding, mode), LATE_IGNORED), xfails.get(f"late-{n}"),
                           failures, xpass)
    for x in xpass:
        print(f"unexpected pass (update the table): {x}")
    for f in failures:
        print(f"FAILED {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

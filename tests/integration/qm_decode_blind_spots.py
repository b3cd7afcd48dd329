#!/usr/bin/env python3
"""What `qm-decode events` could not see is said on standard error, and standard output stays as it was.

1. Every fixture, in every capture mode: the last line on standard error is the blind-spot line (name=value
   pairs); a clean recording has no gap, and its encrypted-connection count equals the
   {"encrypted_connection": ...} lines on standard output.
2. Each connection of a recording loses one client data segment (tools/pcap-perturb.py cut): every hole is
   named on standard error with its client, server and the bytes cut, and the line's capture.gaps and
   capture.gap_bytes add up to what was cut.

usage: qm_decode_blind_spots.py QM_DECODE DATA_DIR PERTURB_TOOL
"""
import importlib.util
import ipaddress
import json
import os
import re
import subprocess
import sys
import tempfile

MODES = ["sync", "async"]
FIXTURES = ["text_session.pcap", "compressed_session.pcap", "prepared_session.pcap", "node_session.pcap",
            "infile_tls_session.pcap"]
BLIND_SPOT_NAMES = ["capture.gaps", "capture.gap_bytes", "capture.held_segments_dropped",
                    "decoder.malformed_packets", "decoder.resynchronisations", "decoder.truncated_packets",
                    "decoder.unmatched_responses", "decoder.unknown_statements", "connections.encrypted",
                    "events_dropped.metrics", "events_dropped.sampling", "events_dropped.web"]
GAP = re.compile(r"^gap: (\S+) > (\S+): (\d+) bytes missing before sequence number \d+$")


def load_tool(path):
    spec = importlib.util.spec_from_file_location("pcap_perturb", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def run(decoder, path, binding, mode):
    r = subprocess.run([decoder, "events", path, "--binding", binding, "--capture-mode", mode],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"qm-decode failed on {path}: {r.stderr}")
    err = r.stderr.splitlines()
    pairs = dict(kv.split("=", 1) for kv in err[-1].split()) if err else {}
    return r.stdout, err[:-1], {k: int(v) for k, v in pairs.items()}


def main():
    decoder, data, tool_path = sys.argv[1:4]
    tool = load_tool(tool_path)
    failures, checks = [], [0]

    def check(ok, what):
        checks[0] += 1
        if not ok:
            failures.append(what)
            print("FAIL:", what)

    with tempfile.TemporaryDirectory() as tmp:
        for name in FIXTURES:
            cap = tool.read_pcap(os.path.join(data, name))
            segments = [tool.Segment(cap, r) for r in cap.records]
            port = tool.server_port_of(segments)
            binding = f"0.0.0.0:{port}"
            records, cut = tool.perturb("cut", cap, port, segment=4)
            cut_path = os.path.join(tmp, "cut-" + name)
            tool.write_pcap(cut_path, cap, records)
            want = {f"{ipaddress.ip_address(bytes(ip))}:{p}": n for (ip, p), n in cut.items()}
            for mode in MODES:
                label = f"{name} {mode}"
                out, other, spots = run(decoder, os.path.join(data, name), binding, mode)
                check(list(spots) == BLIND_SPOT_NAMES, f"{label}: blind-spot line names {list(spots)}")
                check(other == [], f"{label}: unexpected lines on stderr {other[:3]}")
                check(spots.get("capture.gaps") == 0 and spots.get("capture.gap_bytes") == 0,
                      f"{label}: gaps in a clean recording {spots}")
                encrypted = sum(1 for line in out.splitlines() if '"encrypted_connection"' in line)
                check(spots.get("connections.encrypted") == encrypted,
                      f"{label}: {spots.get('connections.encrypted')} encrypted counted, {encrypted} reported")
                for line in out.splitlines():
                    json.loads(line)  # standard output is still one JSON object per line

                _, gaps, spots = run(decoder, cut_path, binding, mode)
                named = {}
                for line in gaps:
                    m = GAP.match(line)
                    check(m is not None, f"{label} cut: unexpected stderr line {line!r}")
                    if m:
                        check(m.group(2).endswith(f":{port}"), f"{label} cut: gap not towards the server: {line}")
                        named[m.group(1)] = named.get(m.group(1), 0) + int(m.group(3))
                check(named == want, f"{label} cut: gaps named {named}, cut {want}")
                check(spots.get("capture.gaps") == len(want), f"{label} cut: capture.gaps {spots.get('capture.gaps')}")
                check(spots.get("capture.gap_bytes") == sum(want.values()),
                      f"{label} cut: capture.gap_bytes {spots.get('capture.gap_bytes')}, cut {sum(want.values())}")
    print(f"{checks[0] - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

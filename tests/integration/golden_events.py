#!/usr/bin/env python3
"""Every recorded fixture decodes to exactly the events saved beside it, byte for byte.

`qm-decode events FILE --binding 127.0.0.1:PORT --capture-mode sync` is run on each pcap under DATA_DIR and
its standard output compared with DATA_DIR/golden/<name>.events; standard error (the blind-spot line and the
holes named on it) with DATA_DIR/golden/<name>.stderr. A few rewrites of the recordings made by
tools/pcap-perturb.py (a hole in every stream, a late start, segments split in two) pin the degraded paths too. A change to the decoder that moves a single field of a
single event shows here as a diff. When a change is meant to alter events, rewrite the files with --update
and review the diff of tests/data/golden in the commit.

usage: golden_events.py QM_DECODE DATA_DIR PERTURB_TOOL [--update]
"""
import difflib
import glob
import importlib.util
import os
import subprocess
import sys
import tempfile

# Rewrites decoded beside the recordings: (name, fixture, perturb mode, extra arguments).
REWRITES = [
    ("text_session.cut", "text_session.pcap", "cut", ["--segment", "4"]),
    ("prepared_session.cut", "prepared_session.pcap", "cut", ["--segment", "6"]),
    ("compressed_session.cut", "compressed_session.pcap", "cut", ["--segment", "5"]),
    ("prepared_session.late", "prepared_session.pcap", "late-start", ["--exchanges", "3"]),
    ("node_session.late", "node_session.pcap", "late-start", ["--exchanges", "2"]),
    ("compressed_session.split", "compressed_session.pcap", "split", []),
]


def load_tool(path):
    spec = importlib.util.spec_from_file_location("pcap_perturb", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def server_port(tool, path):
    cap = tool.read_pcap(path)
    return tool.server_port_of([tool.Segment(cap, r) for r in cap.records])


def decode(decoder, port, path):
    run = subprocess.run([decoder, "events", path, "--binding", f"127.0.0.1:{port}", "--capture-mode", "sync"],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit(f"{os.path.basename(path)}: qm-decode exited with {run.returncode}: {run.stderr}")
    return {"events": run.stdout, "stderr": run.stderr}


def main():
    decoder, data, tool_path = sys.argv[1:4]
    update = "--update" in sys.argv[4:]
    tool = load_tool(tool_path)
    golden = os.path.join(data, "golden")
    os.makedirs(golden, exist_ok=True)
    failures = []
    fixtures = sorted(glob.glob(os.path.join(data, "*.pcap")))
    if not fixtures:
        raise SystemExit(f"no fixtures under {data}")
    tmp = tempfile.TemporaryDirectory()
    inputs = [(os.path.splitext(os.path.basename(p))[0], p, server_port(tool, p)) for p in fixtures]
    for name, fixture, mode, extra in REWRITES:
        out = os.path.join(tmp.name, name + ".pcap")
        port = server_port(tool, os.path.join(data, fixture))
        subprocess.run([sys.executable, tool_path, mode, os.path.join(data, fixture), out, "--server-port",
                        str(port)] + extra, check=True, capture_output=True, timeout=60)
        inputs.append((name, out, port))
    for name, path, port in inputs:
        got = decode(decoder, port, path)
        for kind, text in got.items():
            saved = os.path.join(golden, f"{name}.{kind}")
            if update:
                with open(saved, "w") as f:
                    f.write(text)
                continue
            if not os.path.exists(saved):
                failures.append(f"{saved}: missing (run with --update)")
                continue
            with open(saved) as f:
                want = f.read()
            if want != text:
                d = "".join(difflib.unified_diff(want.splitlines(True), text.splitlines(True),
                                                 f"golden/{name}.{kind}", "decoded", n=1))
                failures.append(f"{name}.{kind} differs:\n{d[:6000]}")
            else:
                print(f"ok   {name}.{kind} ({text.count(chr(10))} lines)")
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()

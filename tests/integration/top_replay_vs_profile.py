#!/usr/bin/env python3
"""qm-decode top --batch over replayed recordings prints the same totals as qm-decode profile on the same file.

For each capture (a directory stands for its *.pcap files), replayed as fast as it reads and, for one, at ten
times its recorded pace: the last report ("since start", every family) gives the profile's statement count
and total response time to the microsecond, and per family (query id and action) the profile's calls. Also:
--iterations stops after that many reports; bad usage is one line on standard error and status 2.

Usage: top_replay_vs_profile.py QM_DECODE CAPTURE_OR_DIR...
"""
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_peers import binding_of  # noqa: E402

ROW = re.compile(r"^\s*(\d+) ([0-9a-f]{16}) (\S+)\s+([\d.]+ %|-)\s+([\d,]+\.\d)\s+([\d,]+)\s")
SINCE = re.compile(r"^since start  ([\d,]+) statements over [\d,]+ s, response time .* \(([\d,]+) µs\)$")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def top(decoder, pcap, binding, *extra):
    r = subprocess.run([decoder, "top", "--replay", pcap, "--binding", binding, "--batch", "--width", "200", *extra],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def last_report(out):
    """The report after the end of the capture: its totals and calls per family."""
    reports = [r for r in out.split("\n\n") if r.strip()]
    if not reports or "[end of capture]" not in reports[-1]:
        return None
    statements = total = None
    calls = {}
    for line in reports[-1].splitlines():
        if m := SINCE.match(line):
            statements, total = int(m[1].replace(",", "")), int(m[2].replace(",", ""))
        elif m := ROW.match(line):
            calls[(m[2], m[3])] = int(m[6].replace(",", ""))
    return statements, total, calls


def compare(decoder, pcap, binding, profile, speed):
    label = f"{os.path.basename(pcap)} at speed {speed}"
    status, out, err = top(decoder, pcap, binding, "--speed", speed)
    got = last_report(out) if status == 0 else None
    if not check(got is not None, f"{label}: status {status}, a last report {err.strip()[:200]}"):
        return
    statements, total, calls = got
    want = {(f["query_id"], f["action"]): f["calls"] for f in profile["families"]}
    check(statements == profile["statements"] and total == profile["total_us"],
          f"{label}: {statements} statements, {total} µs; profile {profile['statements']}, {profile['total_us']} µs")
    check(calls == want, f"{label}: calls of {len(calls)} families equal the profile's {len(want)}")


def main():
    decoder = sys.argv[1]
    pcaps = []
    for arg in sys.argv[2:]:
        pcaps += sorted(glob.glob(os.path.join(arg, "*.pcap"))) if os.path.isdir(arg) else [arg]
    paced = None
    for pcap in pcaps:
        binding = binding_of(decoder, pcap)
        if not binding:
            continue
        profile = json.loads(subprocess.run([decoder, "profile", pcap, "--binding", binding, "--format", "json"],
                                            capture_output=True, text=True, check=True, timeout=120).stdout)
        compare(decoder, pcap, binding, profile, "0")
        if paced is None or profile["statements"] > paced[2]["statements"]:
            paced = (pcap, binding, profile)
    if paced:
        compare(decoder, *paced, "10")
        status, out, _ = top(decoder, paced[0], paced[1], "--speed", "0", "--iterations", "1")
        reports = [r for r in out.split("\n\n") if r.strip()]
        check(status == 0 and len(reports) == 1, f"--iterations 1: status {status}, {len(reports)} report")

    usage = (
        (["top", "--binding", "127.0.0.1:3306", "--replay", "x.pcap", "--capture-device", "lo"], "not both"),
        (["top", "--binding", "127.0.0.1:3306", "--speed", "2"], "--speed is for --replay"),
        (["top", "--binding", "127.0.0.1:3306", "--replay", "x.pcap", "--speed", "-1"], "--speed takes"),
        (["top", "--replay", "x.pcap"], "needs --binding"),
        (["top", "--binding", "127.0.0.1:3306", "--replay", "x.pcap", "--sort", "time"], "--sort takes"),
        (["top", "x.pcap", "--binding", "127.0.0.1:3306"], "takes no FILE"),
        (["top", "--binding", "127.0.0.1:3306", "--replay", "x.pcap", "--interval", "0"], "positive"),
    )
    for args, words in usage:
        r = subprocess.run([decoder, *args], capture_output=True, text=True, timeout=30)
        lines = r.stderr.strip().splitlines()
        check(r.returncode == 2 and len(lines) == 1 and words in lines[0],
              f"{' '.join(args[1:])}: status {r.returncode}, {r.stderr.strip()!r}")
    r = subprocess.run([decoder, "top", "--binding", "127.0.0.1:3306", "--replay", "/nonexistent.pcap", "--batch"],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1 and r.stdout == "",
          f"a missing capture file: status {r.returncode}, one line {r.stderr.strip()!r}")
    print(f"{len(failures)} failed")
    return 1 if failures or not pcaps else 0


if __name__ == "__main__":
    sys.exit(main())

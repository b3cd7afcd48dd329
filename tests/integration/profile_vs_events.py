#!/usr/bin/env python3
"""Checks `qm-decode profile --format json` against the events `qm-decode events` gives for the same capture.

    profile_vs_events.py QM_DECODE CAPTURE|DATA_DIR ...

For each capture (a directory stands for its *.pcap files) in each capture mode: the profile's statements
are the events; per family (action and query id) its calls, total time, errors, warnings, rows sent and
affected, maximum and counts per decade (1 µs, 10 µs, ... 10 s+) equal those of the family's events, taken
from their "complete_us"; its p50, p95,
p99 and p99.9 lie within one bucket's width of the exact (nearest-rank) quantiles of those "complete_us";
every --sort orders the families by its figure; and the text report names every family of the top ten with
its call count.
"""
import collections
import glob
import json
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_peers import binding_of  # noqa: E402

MODES = ("sync", "async", "auto")
REQUIRED = ("query_id", "action", "verb", "digest", "calls", "total_us", "p50_us", "p95_us", "p99_us", "max_us",
            "errors", "warnings", "rows_sent", "rows_affected")


def bucket_width(us):
    """Width of the bucket (schema 4: bounds 2^(k/16) µs) that holds us; 0 below 1 µs."""
    if us <= 0:
        return 0.0
    k = math.ceil(math.log2(us) * 16 - 1e-9)
    return 2 ** (k / 16) - 2 ** ((k - 1) / 16)


def exact(values, q):
    v = sorted(values)
    rank = min(max(math.ceil(q * len(v) - 1e-9), 1), len(v))
    return v[rank - 1]


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout


def check(decoder, pcap, mode, failures):
    binding = binding_of(decoder, pcap)
    base = [pcap, "--binding", binding, "--capture-mode", mode]
    events = [json.loads(l) for l in run([decoder, "events"] + base).splitlines()]
    events = [e for e in events if "query_id" in e]
    prof = json.loads(run([decoder, "profile"] + base + ["--format", "json"]))
    label = f"{os.path.basename(pcap)} {mode}"
    fams = collections.defaultdict(list)
    for e in events:
        fams[(e["action"], e["query_id"])].append(e)
    if prof["statements"] != len(events):
        failures.append(f"{label}: {prof['statements']} statements, {len(events)} events")
    if prof["total_us"] != sum(e["complete_us"] for e in events):
        failures.append(f"{label}: total_us {prof['total_us']}, events {sum(e['complete_us'] for e in events)}")
    got = {(f["action"], f["query_id"]): f for f in prof["families"]}
    if set(got) != set(fams):
        failures.append(f"{label}: families differ: only in the profile {sorted(set(got) - set(fams))}, "
                        f"only in the events {sorted(set(fams) - set(got))}")
    quantiles = 0
    for key, evs in fams.items():
        f = got.get(key)
        if f is None:
            continue
        missing = [k for k in REQUIRED if k not in f]
        if missing:
            failures.append(f"{label} {key}: keys missing {missing}")
            continue
        times = [e["complete_us"] for e in evs]
        want = {
            "calls": len(evs),
            "total_us": sum(times),
            "max_us": max(times),
            "errors": sum(1 for e in evs if e["error"]),
            "warnings": sum(e["warnings"] for e in evs),
            "rows_sent": sum(e["rows_sent"] for e in evs),
            "rows_affected": sum(e["rows"] for e in evs),
            "digest": evs[0]["digest"],
            "verb": evs[0]["verb"],
        }
        decades = [0] * 8
        for t in times:
            decades[min(7, len(str(t)) - 1) if t >= 10 else 0] += 1
        want["decades"] = [{"from_us": 10 ** d, "count": n} for d, n in enumerate(decades)]
        for k, v in want.items():
            if f[k] != v:
                failures.append(f"{label} {key}: {k} {f[k]}, from the events {v}")
        for name, q in (("p50_us", 0.5), ("p95_us", 0.95), ("p99_us", 0.99), ("p999_us", 0.999)):
            x = exact(times, q)
            quantiles += 1
            if abs(f[name] - x) > bucket_width(x) + 0.001:
                failures.append(f"{label} {key}: {name} {f[name]}, exact {x}, bucket width {bucket_width(x):.3f}")
    # Each order of the report, the heaviest first.
    if mode == "sync":
        measure = {"time": lambda f: f["total_us"], "calls": lambda f: f["calls"], "p99": lambda f: f["p99_us"],
                   "errors": lambda f: f["errors"], "rows": lambda f: f["rows_sent"] + f["rows_affected"]}
        for by, m in measure.items():
            fs = json.loads(run([decoder, "profile"] + base + ["--format", "json", "--sort", by]))["families"]
            values = [m(f) for f in fs]
            if values != sorted(values, reverse=True) or len(fs) != len(fams):
                failures.append(f"{label}: --sort {by} gives {values}")
    # The text report: the heaviest families with their call counts (thousands separated).
    text = run([decoder, "profile"] + base + ["--top", "10", "--width", "400"])
    for f in prof["families"][:10]:
        row = next((l for l in text.splitlines()
                    if l.split()[:1] and l.split()[0].isdigit() and l.split()[1:3] == [f["query_id"], f["action"]]),
                   None)
        if row is None or f"{f['calls']:,}" not in row.split():
            failures.append(f"{label}: text report lacks family {f['query_id']} with {f['calls']:,} calls")
    return len(events), quantiles


def main():
    decoder = sys.argv[1]
    pcaps = []
    for arg in sys.argv[2:]:
        pcaps += sorted(glob.glob(os.path.join(arg, "*.pcap"))) if os.path.isdir(arg) else [arg]
    failures = []
    for pcap in pcaps:
        for mode in MODES:
            n, q = check(decoder, pcap, mode, failures)
            print(f"{os.path.basename(pcap)} {mode}: {n} events, {q} quantiles compared")
    for f in failures:
        print("FAIL", f)
    return 1 if failures or not pcaps else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Per-second query metrics from recorded captures, end to end.

For each recorded session: `qm-decode events` gives the decoder's query events (the reference);
`qm-decode metrics` runs the same capture through the fan-out, the per-second metrics and the aggregator
sender to a UDP listener (tools/udp-listener) on a free 127.0.0.1 port. Per family and second, ".tput" must
equal the number of countable events, ".time_us" and ".latency_us" must agree with their durations, and the
per-database, per-user and per-verb totals must agree. The CSV query log written on the way must read back
with Python's csv module, one row per family in order of first appearance. When a Go toolchain is present
the binary protocol's datagrams are decoded with encoding/gob (tools/gob-peer) and must carry the same
observations with the seconds' time stamps.

Usage: analytics_metrics_udp.py QM_DECODE DATA_DIR LISTENER GOB_PEER_SOURCE_DIR
"""
import collections
import csv
import glob
import json
import os
import re
import time
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_peers import binding_of  # noqa: E402

HOST_ID = 5
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def scrub(n):
    """The metric-name component of a text: letters lowered, digits and '?' kept, other runs become '_'."""
    out = []
    for b in n.encode():
        c = chr(b)
        if "a" <= c <= "z" or "0" <= c <= "9" or c == "?":
            out.append(c)
        elif "A" <= c <= "Z":
            out.append(c.lower())
        elif out and out[-1] != "_":
            out.append("_")
    return "".join(out)


def expected_seconds(events):
    """Events grouped as the metrics replay reports them: by response second, late events in the current one."""
    groups, current = [], None
    for e in events:
        second = int(str(e["ts_response"]).split(".")[0])
        if current is None or second > current:
            current = second
            groups.append((second + 1, []))
        groups[-1][1].append(e)
    return groups


def countable(e):
    return e["action"].startswith("c") or e["duration_us"] > 0


def run_listener(listener, tmp, name):
    port_file, out_dir = os.path.join(tmp, name + ".port"), os.path.join(tmp, name)
    proc = subprocess.Popen([sys.executable, listener, "--port-file", port_file, "--out-dir", out_dir,
                             "--idle", "1.5", "--max-seconds", "60"], stdout=subprocess.PIPE, text=True)
    for _ in range(300):
        if os.path.exists(port_file):
            break
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    return proc, open(port_file).read().strip(), out_dir


def datagrams(out_dir):
    return [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(out_dir, "*.bin")))]


def text_samples(grams):
    """Text datagrams split into samples: every sample starts with the self metric, the smallest name."""
    samples = []
    for g in grams:
        lines = [l for l in g.decode().split("\n") if l]
        if lines and lines[0].split()[1].startswith("agents."):
            samples.append({})
        for l in lines:
            host, name, value, kind = l.split(" ")
            check(host == str(HOST_ID), f"host id in {l!r}")
            samples[-1][name] = (float(value), kind)
    return samples


def check_sample(tag, got, evs, seen_before):
    fams = collections.defaultdict(list)
    for e in evs:
        if e["action"][0] in "qepc":
            fams[f"host.queries.{e['action'][0]}.{e['query_id']}"].append(e)
    groups = {"host.totals.queries": [e for e in evs if e["action"][0] in "qepc"]}
    for key, prefix in (("db", "host.dbs."), ("user", "host.users."), ("verb", "host.verbs.")):
        for e in groups["host.totals.queries"]:
            if e[key] and scrub(e[key]):
                groups.setdefault(prefix + scrub(e[key]), []).append(e)
    groups.update(fams)
    for base, members in groups.items():
        counted = [e for e in members if countable(e)]
        n = len(counted)
        if n == 0:
            check(base + ".tput" not in got, f"{tag}: {base}.tput without countable events")
            continue
        if not check(base + ".tput" in got, f"{tag}: {base}.tput missing"):
            continue
        check(got[base + ".tput"] == (n, "c"), f"{tag}: {base}.tput {got[base + '.tput']} != {n}")
        low = sum(e["duration_us"] for e in counted)
        t = got[base + ".time_us"][0]
        check(low <= t <= low + n, f"{tag}: {base}.time_us {t} outside [{low}, {low + n}]")
        lat = got[base + ".latency_us"][0]
        check(abs(lat - t / n) <= 1e-9 * max(1, lat), f"{tag}: {base}.latency_us {lat} != {t}/{n}")
        for field, suffix in (("rows", ".affected_rows.tput"), ("warnings", ".warnings.tput")):
            total = sum(e[field] for e in members)
            check(got.get(base + suffix, (0,))[0] == total, f"{tag}: {base}{suffix} != {total}")
        errors = sum(1 for e in members if e["error"])
        check(got.get(base + ".errors.tput", (0,))[0] == errors, f"{tag}: {base}.errors.tput != {errors}")
    reported = {n[: -len(".tput")] for n in got if n.startswith("host.queries.") and n.endswith(".tput") and n.count(".") == 4}
    check(reported == {b for b, m in fams.items() if any(countable(e) for e in m)},
          f"{tag}: families reported {sorted(reported)}")
    accepted = seen_before + len(groups["host.totals.queries"])
    check(got.get("agents.qm_mysql_query.queries.tput") == (accepted, "d"), f"{tag}: self metric")
    return accepted


def check_query_log(tag, path, events):
    first = {}
    for e in events:
        if e["digest"] and e["query_id"] not in first:
            first[e["query_id"]] = e
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    check([f"{int(r[1]):016x}" for r in rows] == list(first), f"{tag}: query log ids {rows}")
    for r in rows:
        e = first.get(f"{int(r[1]):016x}")
        if e and check(len(r) == 4, f"{tag}: query log row {r}"):
            check(r[2] == e["digest"] and r[3] == e["text"], f"{tag}: query log row {r} vs {e['digest']!r}")
            check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+", r[0]), f"{tag}: time {r[0]!r}")
    check(oct(os.stat(path).st_mode & 0o777) == "0o640", f"{tag}: query log mode")


def main():
    decoder, data, listener, peer_src = sys.argv[1:5]
    pcaps = [p for p in sorted(glob.glob(os.path.join(data, "*_session.pcap")))]
    peer = None
    with tempfile.TemporaryDirectory() as tmp:
        if shutil.which("go"):
            env = dict(os.environ, GOFLAGS="-mod=mod", GOPROXY="off", GOCACHE=os.path.join(tmp, "gocache"),
                       GOPATH=os.path.join(tmp, "gopath"), CGO_ENABLED="0")
            peer = os.path.join(tmp, "gob-peer")
            subprocess.run(["go", "build", "-o", peer, "."], cwd=peer_src, env=env, check=True, timeout=300)
        for pcap in pcaps:
            tag = os.path.basename(pcap)
            binding = binding_of(decoder, pcap)
            events = [json.loads(l) for l in subprocess.run(
                [decoder, "events", pcap, "--binding", binding], capture_output=True, text=True, check=True,
                timeout=60).stdout.splitlines()]
            # Connections that switched to TLS are reported on lines of their own, not as events.
            events = [e for e in events if "encrypted_connection" not in e]
            check(events, f"{tag}: no events")
            groups = expected_seconds(events)

            proc, port, out_dir = run_listener(listener, tmp, tag + ".text")
            qlog = os.path.join(tmp, tag + ".csv")
            subprocess.run([decoder, "metrics", pcap, "--binding", binding, "--aggr-uri", f"127.0.0.1:{port}",
                            "--host-id", str(HOST_ID), "--query-log", qlog], check=True, timeout=60,
                           capture_output=True)
            proc.wait(timeout=90)
            samples = text_samples(datagrams(out_dir))
            check(len(samples) == len(groups), f"{tag}: {len(samples)} samples for {len(groups)} seconds")
            seen = 0
            for got, (second, evs) in zip(samples, groups):
                seen = check_sample(f"{tag}@{second}", got, evs, seen)
            check_query_log(tag, qlog, events)

            if peer:
                proc, port, out_dir = run_listener(listener, tmp, tag + ".bin")
                subprocess.run([decoder, "metrics", pcap, "--binding", binding, "--aggr-uri", f"127.0.0.1:{port}",
                                "--host-id", str(HOST_ID), "--aggr-bin-proto", "--batch-size", "7"],
                               check=True, timeout=60, capture_output=True)
                proc.wait(timeout=90)
                files = sorted(glob.glob(os.path.join(out_dir, "*.bin")))
                obs = [json.loads(l) for l in subprocess.run([peer, "decode-observations"] + files,
                                                             capture_output=True, text=True, check=True,
                                                             timeout=60).stdout.splitlines()] if files else []
                by_second = collections.defaultdict(dict)
                for o in obs:
                    check(o["host"] == HOST_ID, f"{tag}: binary host {o}")
                    by_second[o["ts"]][o["name"]] = (o["value"], o["type"])
                check(sorted(by_second) == [g[0] for g in groups], f"{tag}: binary seconds {sorted(by_second)}")
                for got, (second, _) in zip(samples, groups):
                    check(by_second.get(second) == got, f"{tag}@{second}: binary and text samples differ")
            print(f"{tag}: {len(events)} events in {len(groups)} seconds checked")
    for f in failures[:40]:
        print("FAIL", f)
    failed = {f.split(":")[0].split("@")[0] for f in failures}
    print(f"{len(pcaps) - len(failed)} passed, {len(failed)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

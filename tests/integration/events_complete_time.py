#!/usr/bin/env python3
"""Checks the two response times of `qm-decode events` on the recorded captures against the segments.

    events_complete_time.py QM_DECODE DATA_DIR

For every event of every capture: "complete_us" (time to the last byte of the answer) is at least
"duration_us" (time to the first byte). For the statements and executions of the sessions whose clients
wait for each answer before they send the next request (no pipelining), "complete_us" must reach exactly to
the last server segment with payload before the client's next request on that connection, as listed by
`qm-decode segments`: for a CALL or a multi-statement text that is the final OK after all result sets.
"""
import collections
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_peers import binding_of  # noqa: E402

ALL = ("text_session", "compressed_session", "prepared_session", "node_session", "infile_tls_session",
       "any_device_short")
# Clients that send one request at a time (the Node.js connector pipelines).
ONE_AT_A_TIME = ("text_session", "compressed_session", "prepared_session")


def micros(text):
    sec, _, frac = text.partition(".")
    return int(sec) * 1000000 + int((frac + "000000")[:6])


def segments(decoder, pcap, server):
    """Per client address: (µs, from the client?) of each segment with payload, in file order."""
    out = collections.defaultdict(list)
    lines = subprocess.run([decoder, "segments", pcap], check=True, capture_output=True, text=True,
                           timeout=120).stdout.splitlines()
    for line in lines:
        ts, src, dst, _seq, _ack, _flags, length = line.split()
        if int(length) == 0:
            continue
        if dst == server:
            out[src].append((micros(ts), True))
        elif src == server:
            out[dst].append((micros(ts), False))
    return out


def main():
    decoder, data = sys.argv[1], sys.argv[2]
    failures, checked_end, multi = [], 0, 0
    for name in ALL:
        pcap = os.path.join(data, name + ".pcap")
        if not os.path.exists(pcap):
            continue
        server = binding_of(decoder, pcap)
        out = subprocess.run([decoder, "events", pcap, "--binding", server], check=True, capture_output=True,
                             text=True, timeout=120).stdout
        events = [json.loads(l) for l in out.splitlines()]
        events = [e for e in events if "query_id" in e]
        segs = segments(decoder, pcap, server) if name in ONE_AT_A_TIME else {}
        for e in events:
            label = f"{name}: {e['digest'][:60]!r} at {e['ts_request']}"
            if e["complete_us"] < e["duration_us"]:
                failures.append(f"{label}: complete_us {e['complete_us']} < duration_us {e['duration_us']}")
            if name not in ONE_AT_A_TIME or e["action"] not in ("query", "execute") or e["verb"] in (
                    "login", "protocol"):
                continue
            conn = segs.get(e["origin"], [])
            start = micros(str(e["ts_request"]))
            at = next((i for i, (t, c) in enumerate(conn) if c and t == start), None)
            if at is None:
                failures.append(f"{label}: no request segment at that time")
                continue
            last = None
            for t, from_client in conn[at + 1:]:
                if from_client:
                    break
                last = t
            if last is None:
                continue
            checked_end += 1
            if start + e["complete_us"] != last:
                failures.append(f"{label}: complete_us {e['complete_us']}, the answer's last segment is "
                                f"{last - start} µs after the request")
            if e["complete_us"] > e["duration_us"]:
                multi += 1
    print(f"{checked_end} answers checked against their last segment, {multi} of them longer than the first byte")
    if checked_end == 0 or multi == 0:
        failures.append("no answer spanning several segments was checked")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

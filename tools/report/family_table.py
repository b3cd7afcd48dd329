#!/usr/bin/env python3
"""What the agent delivered, read the way a DBA reads a query profile: one row per statement family with its
executions, total and mean latency, errors, warnings and rows, heaviest first.

It reads the metric datagrams an aggregator stand-in stored (tools/udp-listener: one file per datagram, one
"host name value type" line per metric) and, when given, the request log of the API stand-in
(tools/test-api), whose digest registrations give each family its statement text.

    family_table.py --metrics DIR [--api-log FILE] [--limit N] [--width W]

Standard library only.
"""
import argparse
import collections
import glob
import json
import os
import sys

FIELDS = ("tput", "time_us", "errors.tput", "warnings.tput", "rows_sent.tput", "affected_rows.tput")
ACTIONS = {"q": "query", "e": "execute", "p": "prepare", "c": "close"}


def read_metrics(folder):
    """Sums of every per-family metric over all datagrams: {(action, hex id): {field: sum}}, and agent totals."""
    families = collections.defaultdict(collections.Counter)
    agent = collections.Counter()
    datagrams = 0
    for path in sorted(glob.glob(os.path.join(folder, "*.bin"))):
        datagrams += 1
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        for line in text.split("\n"):
            parts = line.split(" ")
            if len(parts) != 4:
                continue
            name, value = parts[1], parts[2]
            try:
                number = float(value)
            except ValueError:
                continue
            pieces = name.split(".")
            # host.queries.<action>.<16 hex digits>.<field...>
            if len(pieces) >= 5 and pieces[0] == "host" and pieces[1] == "queries" and len(pieces[3]) == 16 \
                    and pieces[2] in ACTIONS:
                field = ".".join(pieces[4:])
                if field in FIELDS:
                    families[(pieces[2], pieces[3])][field] += number
            elif name.startswith("agents."):
                agent[name] += number
    return families, agent, datagrams


def read_digests(api_log):
    """Statement texts by hex id, from the digest registrations the API received; and the request counts."""
    texts, requests = {}, collections.Counter()
    if not api_log or not os.path.exists(api_log):
        return texts, requests
    with open(api_log) as f:
        for line in f:
            try:
                rq = json.loads(line)
            except ValueError:
                continue
            path = rq.get("path", "")
            requests[f"{rq.get('method', '?')} {path.split('?')[0]}"] += 1
            if rq.get("method") in ("POST", "PUT") and path.rstrip("/").endswith("/queries"):
                body = rq.get("body")
                if isinstance(body, str):
                    try:
                        body = json.loads(body)
                    except ValueError:
                        body = None
                for q in body if isinstance(body, list) else []:
                    try:
                        texts[f"{int(q['id']):016x}"] = q.get("digest", "")
                    except (KeyError, ValueError, TypeError):
                        pass
    return texts, requests


def shorten(text, width):
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 1] + "…"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--metrics", required=True, help="folder of stored datagrams")
    ap.add_argument("--api-log", help="request log of the API stand-in")
    ap.add_argument("--limit", type=int, default=30)
    ap.add_argument("--width", type=int, default=60)
    args = ap.parse_args()

    families, agent, datagrams = read_metrics(args.metrics)
    texts, requests = read_digests(args.api_log)
    rows = []
    for (action, qid), m in families.items():
        count = m["tput"]
        if count == 0 and m["errors.tput"] == 0:
            continue
        total_ms = m["time_us"] / 1000.0
        rows.append((total_ms, action, qid, count, m))
    rows.sort(key=lambda r: (-r[0], -r[3], r[2]))

    header = f"{'family':<26} {'count':>7} {'total ms':>10} {'mean ms':>9} {'errors':>6} {'warn':>5} {'rows':>8}  statement"
    print(header)
    print("-" * len(header))
    for total_ms, action, qid, count, m in rows[: args.limit]:
        mean = total_ms / count if count else 0.0
        rows_n = m["rows_sent.tput"] + m["affected_rows.tput"]
        text = texts.get(qid, "")
        print(f"{ACTIONS[action] + ' ' + qid:<26} {count:>7.0f} {total_ms:>10.3f} {mean:>9.3f} "
              f"{m['errors.tput']:>6.0f} {m['warnings.tput']:>5.0f} {rows_n:>8.0f}  {shorten(text, args.width)}")
    if len(rows) > args.limit:
        print(f"... and {len(rows) - args.limit} more families")
    total = sum(r[3] for r in rows)
    print(f"\n{len(rows)} families, {total:.0f} executions, {sum(r[0] for r in rows):.3f} ms in all; "
          f"{datagrams} datagrams received")
    if requests:
        print("API requests: " + ", ".join(f"{k} ×{v}" for k, v in sorted(requests.items())))
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())

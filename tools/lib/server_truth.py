#!/usr/bin/env python3
"""Writes the sidecar file with the server's own truth for one recorded capture.

    server_truth.py OUT DIR [encrypted=DIR2] [encrypted_connections=N]

DIR (and DIR2) hold before.tsv and after.tsv (SHOW GLOBAL STATUS LIKE 'Com\\_%', name and value per line)
and history.jsonl (performance_schema.events_statements_history_long of the watched users, one object per
statement, ordered by thread and event). DIR covers the traffic the decoder can read; DIR2, when given,
covers the encrypted connections recorded after it in the same capture, which the decoder must not read.

OUT is JSON:
  {"com": {counter without the "Com_" prefix: delta, ...},
   "statements": [{"connection": n, "nesting": level, "event": instrument name, "text": SQL text or null,
                   "schema", "warnings", "errors", "errno", "rows_sent", "rows_affected"}, ...],
   "encrypted": {"connections": N, "com": {...}, "statements": [...]}}          (only with DIR2)
"com" lists every counter that moved and, always, the ones the tests look at first. The second snapshot
counts itself (one SHOW STATUS): that one is taken off Com_show_status. "connection" numbers the watched
connections 1, 2, ... in the order the server created them (its thread ids mean nothing outside the run).
"""
import json
import sys

ALWAYS = ("select", "insert", "update", "delete", "call_procedure", "change_db", "admin_commands",
          "stmt_prepare", "stmt_execute", "stmt_close", "stmt_send_long_data", "stmt_reset", "stmt_fetch",
          "load", "set_option")


def counters(path):
    out = {}
    for line in open(path):
        name, value = line.split("\t")
        out[name[len("Com_"):]] = int(value)
    return out


def phase(folder):
    before, after = counters(f"{folder}/before.tsv"), counters(f"{folder}/after.tsv")
    delta = {k: after[k] - before.get(k, 0) for k in after}
    delta["show_status"] -= 1
    com = {k: v for k, v in sorted(delta.items()) if v or k in ALWAYS}
    rows = [json.loads(line) for line in open(f"{folder}/history.jsonl") if line.strip()]
    threads = {t: i + 1 for i, t in enumerate(sorted({r["thread"] for r in rows}))}
    statements = []
    for r in rows:
        statements.append({"connection": threads[r["thread"]], "nesting": r["nesting"], "event": r["event"],
                           "text": r["text"], "schema": r["schema"], "warnings": r["warnings"],
                           "errors": r["errors"], "errno": r["errno"], "rows_sent": r["rows_sent"],
                           "rows_affected": r["rows_affected"]})
    return com, statements


def main():
    out, folder = sys.argv[1], sys.argv[2]
    opts = dict(a.split("=", 1) for a in sys.argv[3:])
    com, statements = phase(folder)
    truth = {"com": com, "statements": statements}
    if "encrypted" in opts:
        ecom, estatements = phase(opts["encrypted"])
        truth["encrypted"] = {"connections": int(opts.get("encrypted_connections", 1)), "com": ecom,
                              "statements": estatements}
    with open(out, "w") as f:
        # One statement per line: small, and diffs of a re-recording stay readable.
        f.write("{\n")
        parts = []
        for key, value in truth.items():
            parts.append(f'"{key}": ' + dump(value))
        f.write(",\n".join(parts))
        f.write("\n}\n")


def dump(value):
    if isinstance(value, dict) and "statements" in value:
        inner = [f'"{k}": ' + dump(v) for k, v in value.items()]
        return "{\n" + ",\n".join(inner) + "\n}"
    if isinstance(value, list):
        return "[\n" + ",\n".join("  " + json.dumps(v) for v in value) + "\n]"
    return json.dumps(value)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks `qm-decode events` on the recorded client sessions against what the server itself counted.

    events_vs_server_truth.py QM_DECODE DATA_DIR

Every capture NAME.pcap in DATA_DIR that has a sidecar NAME.truth.json (written by tools/record-fixtures.sh:
the server's Com_* deltas and performance_schema's statement history for the recording) is decoded in each
capture mode (sync, async, auto), and each mode is checked on its own:

1. Counters. The events are turned into the Com_* counters the server would have moved for them, and
   every counter must equal the server's delta. How an event maps to counters:
     - a COM_QUERY event (action "query"): each statement of its text (a multi-statement text is split at
       its semicolons) moves the counter of its kind, found from its first words (STATEMENT_COUNTERS);
     - a protocol command (verb "protocol"): PROTOCOL_COUNTERS by its digest, for example COM_CHANGE_USER
       moves Com_admin_commands (the server keeps no counter of its own for it) and COM_QUIT moves none;
     - "prepare" moves Com_stmt_prepare, "close" Com_stmt_close;
     - "execute" moves Com_stmt_execute and the counter of the statement's verb (the server counts the
       executed statement too) - except an execution the server answered with 1243 (unknown statement: it
       never ran, so only Com_stmt_execute moved);
     - a login moves nothing.
   What the server counts that no captured request shows is taken off the server's side, from the
   statement history: statements run inside stored procedures (they move the counters of their kind) and
   COM_STMT_BULK_EXECUTE (it moves the counter of its statement but not Com_stmt_execute, while the decoder
   reports it as an execution: each one is added to Com_stmt_execute).
2. Statements, matched with the history by order (the recorded sessions run their connections one after
   the other). A history entry of a text statement groups the statement with the rest of its multi-statement
   text (the server records each part, the first with the whole text) and with the statements run inside a
   CALL. The event must exist and carry the group's warnings (sum), error code (the failing part's),
   affected rows (sum; COM_STMT_BULK_EXECUTE excluded: the history records 0 for it), rows sent (sum, where
   the server sent rows) and database; an execution that ran belongs to a statement family prepared
   before it on its connection. Events that match no history entry are reported too.
3. Connections: one login event per connection of the readable part, and every event of one client
   connection (its origin) carries the same, non-zero connection id (the server's thread id, which a
   change of user keeps).
4. Encrypted connections: the capture's TLS connections (sidecar "encrypted") give one
   {"encrypted_connection": ...} line each and no events at all.

A check that fails today because the decoder does not yet handle that traffic is listed in
EXPECTED_FAILURES, with the reason. Such a check still runs: it is reported as XFAIL, and as XPASS (which
fails the test) once it passes, so that its entry is taken out.
"""
import collections
import difflib
import json
import os
import re
import struct
import subprocess
import sys

MODES = ("sync", "async", "auto")

# (fixture, capture mode or "*" for all, check, why it fails today)
EXPECTED_FAILURES = [
]

# First words of a statement -> Com_* counter (without the prefix). Longest match wins.
STATEMENT_COUNTERS = {
    "select": "select", "insert": "insert", "update": "update", "delete": "delete", "replace": "replace",
    "call": "call_procedure", "set": "set_option", "use": "change_db", "load data": "load", "do": "do",
    "begin": "begin", "start transaction": "begin", "commit": "commit", "rollback": "rollback",
    "truncate": "truncate",
    "create table": "create_table", "create database": "create_db", "create procedure": "create_procedure",
    "create index": "create_index", "create view": "create_view", "create user": "create_user",
    "drop table": "drop_table", "drop database": "drop_db", "drop procedure": "drop_procedure",
    "drop index": "drop_index", "drop view": "drop_view", "drop user": "drop_user",
    "alter table": "alter_table", "grant": "grant", "show": None,
}
# Verbs of executed prepared statements -> counter.
VERB_COUNTERS = {"select": "select", "insert": "insert", "update": "update", "delete": "delete",
                 "replace": "replace", "call": "call_procedure", "set": "set_option", "do": "do"}
# Protocol commands (digest of a "protocol" event) -> counter; None: the server counts nothing.
PROTOCOL_COUNTERS = {
    "protocol com_quit": None, "protocol com_change_user": "admin_commands", "protocol com_ping": "admin_commands",
    "protocol com_init_db": "change_db", "protocol com_stmt_send_long_data": "stmt_send_long_data",
    "protocol com_stmt_reset": "stmt_reset", "protocol com_stmt_fetch": "stmt_fetch",
    "protocol com_set_option": "set_option", "protocol com_reset_connection": "admin_commands",
    "protocol com_statistics": "show_status",
}
# performance_schema's command instruments -> the key of the event that reports the command.
COMMAND_KEYS = {
    "statement/com/Prepare": ("prepare",), "statement/com/Execute": ("execute",),
    "statement/com/Bulk_execute": ("execute",), "statement/com/Close stmt": ("close",),
    "statement/com/Long Data": ("protocol", "protocol com_stmt_send_long_data"),
    "statement/com/Change user": ("protocol", "protocol com_change_user"),
    "statement/com/Quit": ("protocol", "protocol com_quit"),
    "statement/com/Init DB": ("protocol", "protocol com_init_db"),
    "statement/com/Ping": ("protocol", "protocol com_ping"),
    "statement/com/Reset stmt": ("protocol", "protocol com_stmt_reset"),
}
ER_UNKNOWN_STMT_HANDLER = 1243


def statement_counter(text):
    words = re.sub(r"/\*.*?\*/", " ", text).split()
    for n in (2, 1):
        key = " ".join(words[:n]).lower()
        if key in STATEMENT_COUNTERS:
            return STATEMENT_COUNTERS[key]
    return f"? {' '.join(words[:2])}"


def split_statements(text):
    """The statements of a multi-statement text: split at semicolons outside quotes. A stored program's
    definition is one statement whatever its body holds."""
    if re.match(r"\s*create\s+(definer\s*=\s*\S+\s+)?(procedure|function|trigger|event)\b", text, re.I):
        return [text]
    parts, cur, quote = [], [], None
    for ch in text:
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"`":
            quote = ch
        elif ch == ";":
            parts.append("".join(cur))
            cur = []
            continue
        cur.append(ch)
    parts.append("".join(cur))
    return [p.strip() for p in parts if p.strip()]


def server_port(path):
    """Destination port of the capture's first SYN (Ethernet or Linux cooked frames, IPv4)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    link_len = {1: 14, 113: 16, 276: 20}[linktype]
    pos = 24
    while pos + 16 <= len(data):
        incl = struct.unpack(endian + "I", data[pos + 8:pos + 12])[0]
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        ip = frame[link_len:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        tcp = ip[(ip[0] & 0xF) * 4:]
        flags = tcp[13]
        if flags & 0x02 and not flags & 0x10:
            return struct.unpack(">H", tcp[2:4])[0]
    raise SystemExit(f"{path}: no SYN found")


def decode(decoder, path, mode):
    out = subprocess.run([decoder, "events", path, "--binding", f"127.0.0.1:{server_port(path)}",
                          "--capture-mode", mode], check=True, capture_output=True, text=True).stdout
    events, encrypted = [], []
    for line in out.splitlines():
        obj = json.loads(line)
        if "encrypted_connection" in obj:
            encrypted.append(obj["encrypted_connection"])
        else:
            events.append(obj)
    events.sort(key=lambda e: e["ts_request"])  # stable: keeps the order of one connection's events
    return events, encrypted


def event_key(e):
    if e["action"] == "query":
        if e["verb"] == "protocol":
            return ("protocol", e["digest"])
        return ("query", e["text"])
    return (e["action"],)


def history_groups(statements):
    """Top-level history entries, each with the parts of its multi-statement text and its nested statements."""
    groups = []
    for s in statements:
        if s["nesting"] > 0:
            groups[-1]["nested"].append(s)
            continue
        last = groups[-1] if groups else None
        if (last and last["key"][0] == "query" and s["event"].startswith("statement/sql/") and s["text"]
                and s["connection"] == last["parts"][0]["connection"]
                and last["parts"][0]["text"].endswith(s["text"]) and last["parts"][0]["text"] != s["text"]):
            last["parts"].append(s)
            continue
        if s["event"].startswith("statement/sql/"):
            key = ("query", s["text"])
        else:
            key = COMMAND_KEYS.get(s["event"], ("unmapped", s["event"]))
        groups.append({"key": key, "parts": [s], "nested": []})
    return groups


def group_name(i, g):
    head = g["parts"][0]
    what = head["text"] if head["text"] else head["event"].split("/", 1)[1]
    if len(what) > 48:
        what = what[:47] + "~"
    return f"stmt {i:02d} {what}"


class Checker:
    def __init__(self, fixture, mode):
        self.fixture, self.mode = fixture, mode
        self.results = []  # (check, ok, detail)

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))


def expected_failure(fixture, mode, check):
    for f, m, c, why in EXPECTED_FAILURES:
        if f == fixture and m in (mode, "*") and c == check:
            return why
    return None


def check_counters(c, truth, events):
    server = collections.Counter(truth["com"])
    # What the server counted that no captured request shows.
    for s in truth["statements"]:
        if s["nesting"] > 0 and s["text"]:
            server[statement_counter(s["text"])] -= 1
        if s["event"] == "statement/com/Bulk_execute":
            server["stmt_execute"] += 1
    ours = collections.Counter()
    for e in events:
        if e["action"] == "query":
            if e["verb"] == "login":
                continue
            if e["verb"] == "protocol":
                counter = PROTOCOL_COUNTERS.get(e["digest"], f"? {e['digest']}")
                if counter:
                    ours[counter] += 1
                continue
            for stmt in split_statements(e["text"]):
                counter = statement_counter(stmt)
                if counter:
                    ours[counter] += 1
        elif e["action"] == "prepare":
            ours["stmt_prepare"] += 1
        elif e["action"] == "close":
            ours["stmt_close"] += 1
        elif e["action"] == "execute":
            ours["stmt_execute"] += 1
            if e["error"] != ER_UNKNOWN_STMT_HANDLER:
                ours[VERB_COUNTERS.get(e["verb"], f"? execute {e['verb']}")] += 1
        else:
            ours[f"? action {e['action']}"] += 1
    for name in sorted(set(server) | set(ours)):
        c.check(f"Com_{name}", server[name] == ours[name], f"server {server[name]}, events {ours[name]}")


def check_statements(c, truth, events):
    groups = history_groups(truth["statements"])
    ours = [e for e in events if e["verb"] != "login"]
    # The statement families prepared on the event's connection before it (an execution belongs to one).
    prepared, families = collections.defaultdict(set), []
    for e in ours:
        families.append(set(prepared[e["origin"]]))
        if e["action"] == "prepare" and e["verb"] == "prepare" and e["text"]:
            prepared[e["origin"]].add(e["query_id"])
    matcher = difflib.SequenceMatcher(None, [g["key"] for g in groups], [event_key(e) for e in ours],
                                      autojunk=False)
    extra = []
    for op, g1, g2, e1, e2 in matcher.get_opcodes():
        if op == "equal":
            for i, j in zip(range(g1, g2), range(e1, e2)):
                compare(c, i + 1, groups[i], ours[j], families[j])
            continue
        for i in range(g1, g2):
            c.check(f"{group_name(i + 1, groups[i])}: event", False, "no event for it")
        extra += ours[e1:e2]
    c.check("extra events", not extra,
            "; ".join(f"{e['action']}/{e['verb']} {e['digest'] or e['text']!r}"[:100] for e in extra))


def compare(c, i, g, e, families):
    name = group_name(i, g)
    parts, nested = g["parts"], g["nested"]
    warnings = sum(p["warnings"] for p in parts)
    errno = next((p["errno"] for p in reversed(parts) if p["errors"]), 0)
    c.check(f"{name}: warnings", e["warnings"] == warnings, f"server {warnings}, event {e['warnings']}")
    c.check(f"{name}: error", e["error"] == errno, f"server {errno}, event {e['error']}")
    head = parts[0]
    if g["key"][0] in ("query", "execute") and head["event"] != "statement/com/Bulk_execute":
        affected = sum(p["rows_affected"] for p in parts)
        c.check(f"{name}: rows", e["rows"] == affected, f"server {affected}, event {e['rows']}")
    sent = sum(p["rows_sent"] for p in parts + nested)
    if sent:
        got = e.get("rows_sent", "missing")
        c.check(f"{name}: rows_sent", got == sent, f"server {sent}, event {got}")
    if g["key"][0] == "execute" and errno != ER_UNKNOWN_STMT_HANDLER:
        c.check(f"{name}: family", e["verb"] != "unknown" and e["query_id"] in families,
                f"verb {e['verb']}, query id {e['query_id']} {'' if e['query_id'] in families else 'not '}prepared before")
    if g["key"][0] in ("query", "prepare", "execute") and head["schema"]:
        c.check(f"{name}: db", e["db"] == head["schema"], f"server {head['schema']}, event {e['db']}")


def check_fixture(decoder, path, truth, mode):
    fixture = os.path.basename(path)[:-len(".pcap")]
    c = Checker(fixture, mode)
    events, encrypted = decode(decoder, path, mode)
    plain_connections = len({s["connection"] for s in truth["statements"]})
    logins = sum(1 for e in events if e["verb"] == "login")
    c.check("login events", logins == plain_connections, f"connections {plain_connections}, logins {logins}")
    ids = collections.defaultdict(list)
    for e in events:
        if not ids[e["origin"]] or ids[e["origin"]][-1] != e["connection_id"]:
            ids[e["origin"]].append(e["connection_id"])
    for origin, seen in sorted(ids.items()):
        c.check(f"connection id of {origin}", len(seen) == 1 and seen[0] != 0, f"ids in order {seen}")
    check_counters(c, truth, events)
    check_statements(c, truth, events)
    want = truth.get("encrypted", {}).get("connections", 0)
    c.check("encrypted connections", len(encrypted) == want, f"server {want}, lines {len(encrypted)}")
    return c


def main():
    decoder, data = sys.argv[1], sys.argv[2]
    fixtures = sorted(f[:-len(".truth.json")] for f in os.listdir(data) if f.endswith(".truth.json"))
    if not fixtures:
        print(f"no *.truth.json in {data}")
        return 1
    counts = collections.Counter()
    seen = set()
    for fixture in fixtures:
        with open(os.path.join(data, fixture + ".truth.json")) as f:
            truth = json.load(f)
        for mode in MODES:
            c = check_fixture(decoder, os.path.join(data, fixture + ".pcap"), truth, mode)
            for name, ok, detail in c.results:
                why = expected_failure(fixture, mode, name)
                seen.add((fixture, mode, name))
                if why is None:
                    status = "ok" if ok else "FAIL"
                else:
                    status = "XPASS" if ok else "XFAIL"
                counts[status] += 1
                if status != "ok":
                    print(f"{status:5} {fixture} {mode:5} {name}: {detail}")
    for f, m, name, _ in EXPECTED_FAILURES:
        if not any((f, mode, name) in seen for mode in (MODES if m == "*" else (m,))):
            print(f"STALE {f} {m} {name}: no such check ran (remove the entry)")
            counts["STALE"] += 1
    failed = counts["FAIL"] + counts["XPASS"] + counts["STALE"]
    print(f"{counts['ok']} ok, {counts['XFAIL']} expected failures, {counts['XPASS']} unexpected passes")
    print(f"{counts['ok'] + counts['XFAIL']} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

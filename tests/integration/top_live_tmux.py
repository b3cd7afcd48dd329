#!/usr/bin/env python3
"""qm-decode top on lo, driven as a person would: in tmux (send-keys to type, capture-pane to read the screen),
beside sysbench against a throwaway MariaDB (tools/lib/mariadb.sh), all on 127.0.0.1.

  - without CAP_NET_RAW (run as nobody), one line on standard error says what is missing and how to grant it;
  - under a steady sysbench oltp_read_write load (text protocol, fixed rate), the calls/s of the last ten
    seconds summed per verb match the server's Com_* rates over the same ten seconds (within 15 %: the
    screen's seconds and the two readings of the counters are not cut at the same instant);
  - after the load, "since start" shows per verb exactly the server's Com_* deltas over the whole run;
  - the sort keys order the table by their column, the details view shows the family's users, databases,
    clients and latency chart, Escape goes back, pause marks the header, a resized window gets a table that
    fits it, q quits;
  - the terminal is restored (echo and canonical mode back, the shell prompt on the screen) after q, after
    SIGINT (C-c) and after SIGTERM. The terminal is a monochrome one (TERM=xterm-mono).

Usage: top_live_tmux.py QM_DECODE SOURCE_DIR
Exit status 77 (skipped) when not root or tmux, mariadb or sysbench is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_live_e2e import Db, RATE, sysbench  # noqa: E402

LOAD_SECONDS = 24
TEXT_VERBS = ("select", "insert", "update", "delete", "begin", "commit")
ROW = re.compile(r"^\s*(\d+) ([0-9a-f]{16}) (\S+)\s+([\d.]+ %|-)\s+([\d,]+\.\d)\s+([\d,]+)\s+(\S+ \S+)\s+(\S+ \S+)"
                 r"\s+(\S+ \S+)\s+([\d,]+\.\d)\s+([\d,]+\.\d)\s+(\S+)")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


class Tmux:
    def __init__(self, tmp):
        self.sock = os.path.join(tmp, "tmux.sock")
        self.run("new-session", "-d", "-x", "200", "-y", "60", "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "
                 "HOME=/tmp LANG=C.UTF-8 TERM=xterm-mono PS1='ready$ ' bash --norc --noprofile -i")
        self.wait_for("ready$")

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True, text=True, timeout=20).stdout

    def keys(self, *keys):
        self.run("send-keys", *keys)

    def type(self, line):
        self.run("send-keys", "-l", line)
        self.run("send-keys", "Enter")

    def screen(self):
        return self.run("capture-pane", "-p")

    def wait_for(self, text, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            s = self.screen()
            if text in s:
                return s
            time.sleep(0.2)
        return None

    def kill(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True, timeout=20)


def rows(screen):
    out = []
    for line in screen.splitlines():
        m = ROW.match(line)
        if m:
            out.append({"rank": int(m[1]), "family": m[2], "action": m[3], "calls_s": float(m[5].replace(",", "")),
                        "calls": int(m[6].replace(",", "")), "p99": m[9], "errors_s": float(m[10].replace(",", "")),
                        "verb": m[12]})
    return out


def micros(t):
    n, unit = t.split()
    return float(n.replace(",", "")) * {"µs": 1, "ms": 1e3, "s": 1e6}[unit]


def per_verb(rs, field):
    sums = {}
    for r in rs:
        sums[r["verb"]] = sums.get(r["verb"], 0) + r[field]
    return sums


def terminal_restored(t, what):
    """The shell is back at its prompt with echo and canonical input on."""
    time.sleep(0.5)  # the shell takes the terminal back after the program's status is printed
    t.type("clear; printf 'stty:%s\\n' \"$(stty -a | tr ' ' '\\n' | grep -xE -- '-?(echo|icanon)' | sort | paste -sd+)\"")
    # The typed command echoes "stty:" too: wait for the line it prints and the prompt after it.
    end = time.time() + 20
    while True:
        s = t.screen()
        got = [l for l in s.splitlines() if l.startswith("stty:")]
        if (got and s.rstrip().endswith("ready$")) or time.time() > end:
            break
        time.sleep(0.2)
    if not check(got == ["stty:echo+icanon"] and s.rstrip().endswith("ready$"), f"{what}: terminal restored ({got})"):
        print(t.screen())


def start_top(t, decoder, port, extra=""):
    t.type(f"clear; {decoder} top --capture-device lo --binding 127.0.0.1:{port} {extra}; echo exit=$?")
    return t.wait_for("qm-decode top", 15)


def capability_line(decoder, tmp):
    """As nobody, without CAP_NET_RAW: one line naming it and setcap."""
    if not shutil.which("setpriv"):
        return
    copy = os.path.join(tmp, "bin", "qm-decode")
    os.makedirs(os.path.dirname(copy))
    shutil.copy(decoder, copy)
    os.chmod(os.path.dirname(copy), 0o755)
    os.chmod(tmp, 0o755)
    r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", copy, "top",
                        "--capture-device", "lo", "--binding", "127.0.0.1:3306"],
                       capture_output=True, text=True, timeout=30)
    lines = r.stderr.strip().splitlines()
    check(r.returncode == 1 and len(lines) == 1 and "CAP_NET_RAW" in lines[0] and "setcap" in lines[0],
          f"without CAP_NET_RAW: status {r.returncode}, one clear line: {r.stderr.strip()!r}")


def main():
    decoder, src = os.path.abspath(sys.argv[1]), sys.argv[2]
    if os.geteuid() != 0:
        print("skipped: capturing on lo needs root")
        return 77
    for tool in ("tmux", "mariadbd", "sysbench"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"skipped: {tool} is missing")
            return 77
    tmp = tempfile.mkdtemp(prefix="qm-top-")
    capability_line(decoder, tmp)
    db = Db(src, tmp)
    t = None
    try:
        db.root("CREATE DATABASE sbtest")
        subprocess.run(["sysbench", "oltp_read_write", "--db-driver=mysql", "--mysql-db=sbtest", "--tables=2",
                        "--table-size=500", f"--mysql-socket={db.socket}", "--mysql-user=root", "prepare"],
                       capture_output=True, check=True, timeout=120)
        t = Tmux(tmp)
        run(t, decoder, db, tmp)
    finally:
        if t:
            t.kill()
        db.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


def run(t, decoder, db, tmp):
    check(start_top(t, decoder, db.port) is not None, "top starts on lo and draws its header")
    time.sleep(2)
    com0 = db.counters()
    load = threading.Thread(target=sysbench, args=(db, "disable", LOAD_SECONDS, os.path.join(tmp, "sysbench.log")))
    load.start()

    # Steady load: ten seconds of the server's counters against the screen's last ten seconds.
    time.sleep(10)
    a, ta = db.counters(), time.time()
    time.sleep(10)
    screen, b, tb = t.screen(), db.counters(), time.time()
    rs = rows(screen)
    got = per_verb(rs, "calls_s")
    for verb in TEXT_VERBS:
        want = (b.get(verb, 0) - a.get(verb, 0)) / (tb - ta)
        have = got.get(verb, 0)
        if not check(want > 0 and abs(have - want) <= 0.15 * want,
                     f"last 10 s: {verb:7} top {have:8.1f}/s  Com_{verb} {want:8.1f}/s"):
            print(screen)

    # Sort keys: each orders the table by its column.
    for key, name, field in (("c", "calls", "calls"), ("p", "p99", "p99"), ("e", "errors", "errors_s"),
                             ("l", "load", None)):
        t.keys(key)
        s = t.wait_for(f"sort: {name}", 5) or ""
        rs = rows(s)
        if field == "p99":
            values = [micros(r["p99"]) for r in rs]
        elif field:
            values = [r[field] for r in rs]
        else:
            values = [r["rank"] for r in rs]
            values = [-v for v in values]
        check(len(rs) >= 6 and values == sorted(values, reverse=True), f"sort {name}: {len(rs)} rows in order")

    # Details of the highlighted family (the highlight follows its family through the sorts above; Down moves
    # it one row), and back; paused, so that the order stays while the screen is read.
    t.keys("Space")
    check(t.wait_for("[paused]", 5) is not None, "space pauses")
    t.keys("Down")
    time.sleep(0.3)
    table = {r["rank"]: r["family"] for r in rows(t.screen())}
    t.keys("Enter")
    s = t.wait_for("time to the last byte of the answer", 5) or ""
    title = re.search(r"^#(\d+) \S+ ([0-9a-f]{16}) ", s, re.M)
    if not check(title is not None and table.get(int(title[1])) == title[2] and
                 all(w in s for w in ("users      app", "databases  sbtest", "clients    127.0.0.1",
                                      "slowest recent statement")),
                 "details of the highlighted family: users, databases, clients, chart and a slow statement"):
        print(s)
    t.keys("Escape")
    s = t.wait_for("Calls/s", 5) or ""
    check("time to the last byte" not in s, "Escape goes back to the table")
    t.keys("Space")

    # Resizing: a narrow window gets a narrower table, every line within its width; then back.
    t.run("resize-window", "-x", "90", "-y", "40")
    s = t.wait_for("  Calls/s", 5) or ""
    time.sleep(1.5)
    s = t.screen()
    check("Calls/s" in s and "Family" not in s and all(len(l) <= 90 for l in s.splitlines()),
          "resized to 90 columns: the table without family ids, no line wider")
    t.run("resize-window", "-x", "200", "-y", "60")
    time.sleep(1.5)
    check("Family" in t.screen(), "resized back to 200 columns: family ids again")

    load.join()
    time.sleep(3)  # the last answers reach the screen
    com1 = db.counters()
    t.keys("w")
    s = t.wait_for("since start  sort", 5) or ""
    got = per_verb(rows(s), "calls")
    for verb in TEXT_VERBS:
        want = com1.get(verb, 0) - com0.get(verb, 0)
        check(want > 0 and got.get(verb, 0) == want, f"since start: {verb:7} top {got.get(verb, 0):6}  Com_{verb} {want}")

    t.keys("q")
    check(t.wait_for("exit=0", 10) is not None, "q quits with status 0")
    terminal_restored(t, "after q")

    start_top(t, decoder, db.port)
    time.sleep(1.5)
    t.keys("C-c")
    check(t.wait_for("exit=130", 10) is not None, "SIGINT ends it with status 130")
    terminal_restored(t, "after SIGINT")

    start_top(t, decoder, db.port)
    time.sleep(1.5)
    pid = subprocess.run(["pgrep", "-n", "-f", f"{decoder} top --capture-device lo"], capture_output=True,
                         text=True).stdout.split()
    if check(len(pid) == 1, "the second instance's process found"):
        os.kill(int(pid[0]), 15)
        check(t.wait_for("exit=143", 10) is not None, "SIGTERM ends it with status 143")
        terminal_restored(t, "after SIGTERM")


if __name__ == "__main__":
    sys.exit(main())

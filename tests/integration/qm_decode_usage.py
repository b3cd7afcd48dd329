#!/usr/bin/env python3
"""qm-decode's usage errors: one line on stderr and exit status 2."""
import subprocess
import sys

decoder, data = sys.argv[1], sys.argv[2]
cases = [
    ["segments"],
    ["segments", "--bogus", f"{data}/text_session.pcap"],
    ["segments", "/nonexistent.pcap"],
    ["segments", f"{data}/text_session.pcap", "extra"],
    ["profile", f"{data}/text_session.pcap"],
    ["profile", f"{data}/text_session.pcap", "--binding", "127.0.0.1:3306", "--sort", "mean"],
    ["profile", f"{data}/text_session.pcap", "--binding", "127.0.0.1:3306", "--format", "xml"],
    ["profile", f"{data}/text_session.pcap", "--binding", "127.0.0.1:3306", "--top", "0"],
    ["nosuchmode"],
    [],
]
failed = False
for args in cases:
    r = subprocess.run([decoder] + args, capture_output=True, text=True)
    lines = r.stderr.splitlines()
    ok = r.returncode == 2 and r.stdout == "" and (len(lines) == 1 or not args)
    print(("ok  " if ok else "FAIL"), args, r.returncode, r.stderr.strip()[:200])
    failed |= not ok
sys.exit(1 if failed else 0)

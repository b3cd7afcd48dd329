#!/usr/bin/env python3
"""Checks that `qm-decode segments` agrees line for line with tshark on every capture fixture."""
import glob
import ipaddress
import os
import shutil
import subprocess
import sys

FIELDS = ["frame.time_epoch", "ip.src", "ipv6.src", "tcp.srcport", "ip.dst", "ipv6.dst", "tcp.dstport",
          "tcp.seq_raw", "tcp.ack_raw", "tcp.flags", "tcp.len"]


def endpoint(v4, v6, port):
    if v4:
        return f"{v4}:{port}"
    return f"[{ipaddress.IPv6Address(v6).compressed}]:{port}"


def tshark_lines(path):
    cmd = ["tshark", "-n", "-r", path, "-Y", "tcp", "-T", "fields", "-E", "separator=\t"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    lines = []
    for row in out.splitlines():
        t, s4, s6, sp, d4, d6, dp, seq, ack, flags, length = row.split("\t")
        sec, _, frac = t.partition(".")
        usec = (frac + "000000")[:6]
        lines.append(f"{sec}.{usec} {endpoint(s4, s6, sp)} {endpoint(d4, d6, dp)} {seq} {ack} "
                     f"0x{int(flags, 16):03x} {length}")
    return lines


def main():
    decoder, data = sys.argv[1], sys.argv[2]
    if not shutil.which("tshark"):
        print("tshark not installed")
        return 77
    fixtures = sorted(glob.glob(os.path.join(data, "*.pcap")))
    if not fixtures:
        print("no fixtures")
        return 1
    failed = False
    for path in fixtures:
        ours = subprocess.run([decoder, "segments", path], check=True, capture_output=True,
                              text=True).stdout.splitlines()
        theirs = tshark_lines(path)
        if ours != theirs:
            failed = True
            print(f"MISMATCH {os.path.basename(path)}: {len(ours)} lines ours, {len(theirs)} tshark")
            for i, (a, b) in enumerate(zip(ours, theirs)):
                if a != b:
                    print(f"  line {i + 1}\n    ours:   {a}\n    tshark: {b}")
                    break
        else:
            print(f"ok {os.path.basename(path)}: {len(ours)} segments")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

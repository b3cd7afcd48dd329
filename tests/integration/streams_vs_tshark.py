#!/usr/bin/env python3
"""Checks `qm-decode streams` against tshark's "follow tcp" on every capture fixture.

For each connection the request and response bytes handed to the handler must equal what tshark
reassembles, direction by direction, and the three capture modes must print the same. The agent
deliberately hands over less in two cases; each is named here and accounted for:
  * a response that answers no request seen (discarded),
  * a connection whose start was not captured (its responses are ignored until its next request).
The recorded fixtures contain neither (checked: every connection starts with a SYN). Payload carried on a
FIN or RST segment is handed over like any other.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys


def tshark(*args):
    return subprocess.run(["tshark", "-n", *args], check=True, capture_output=True, text=True).stdout


def server_port(path):
    out = tshark("-r", path, "-Y", "tcp.flags.syn==1 && tcp.flags.ack==0", "-T", "fields", "-e", "tcp.dstport")
    ports = sorted(set(out.split()))
    if len(ports) != 1:
        raise SystemExit(f"{path}: expected one server port, found {ports}")
    return ports[0]


def follow(path):
    """{client endpoint: (request bytes, response bytes)} from tshark's follow tcp."""
    streams = sorted(set(int(s) for s in tshark("-r", path, "-T", "fields", "-e", "tcp.stream").split()))
    args = ["-r", path, "-q"]
    for s in streams:
        args += ["-z", f"follow,tcp,raw,{s}"]
    out = tshark(*args)
    result = {}
    client = None
    data = None
    for line in out.splitlines():
        if line.startswith("Node 0: "):
            client = line[len("Node 0: "):].strip()
            data = [bytearray(), bytearray()]
            result[client] = data
        elif data is not None and line and not line.startswith(("=", "Follow", "Filter", "Node")):
            side = 1 if line.startswith("\t") else 0
            data[side] += bytes.fromhex(line.strip())
    # Connections must start with a SYN in the fixtures (no mid-stream pickups).
    syn_clients = set()
    for row in tshark("-r", path, "-Y", "tcp.flags.syn==1 && tcp.flags.ack==0", "-T", "fields",
                      "-e", "ip.src", "-e", "tcp.srcport").splitlines():
        ip, port = row.split("\t")
        syn_clients.add(f"{ip}:{port}")
    missing = set(result) - syn_clients
    if missing:
        raise SystemExit(f"{path}: connections without a captured start: {missing}")
    return {c: (bytes(d[0]), bytes(d[1])) for c, d in result.items()}


def md5(b):
    return hashlib.md5(b).hexdigest()


def main():
    decoder, data = sys.argv[1], sys.argv[2]
    if not shutil.which("tshark"):
        print("tshark not installed")
        return 77
    failed = False
    for path in sorted(glob.glob(os.path.join(data, "*.pcap"))):
        name = os.path.basename(path)
        binding = f"127.0.0.1:{server_port(path)}"
        outputs = {}
        for mode in ("sync", "async", "auto"):
            outputs[mode] = subprocess.run([decoder, "streams", path, "--binding", binding, "--capture-mode", mode],
                                           check=True, capture_output=True, text=True).stdout
        if len(set(outputs.values())) != 1:
            failed = True
            print(f"MISMATCH {name}: capture modes differ")
            for mode, out in outputs.items():
                print(f"--- {mode}\n{out}")
            continue
        lines = outputs["sync"].splitlines()
        ours = {}
        for line in lines[:-1]:
            client, server, nreq, nresp, mreq, mresp = line.split()
            ours[client] = (int(nreq), int(nresp), mreq, mresp)
        theirs = {c: (len(q), len(r), md5(q), md5(r)) for c, (q, r) in follow(path).items()}
        if ours != theirs:
            failed = True
            print(f"MISMATCH {name}:\n  ours:   {ours}\n  tshark: {theirs}")
        else:
            print(f"ok {name}: {len(ours)} connections; {lines[-1]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

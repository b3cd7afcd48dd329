"""Helpers shared by the tests that run the whole agent program: free ports, the UDP listener that stands in
for the aggregator, and the sums that compare what the listener received with the events a decoder found.
"""
import collections
import glob
import json
import os
import socket
import subprocess
import sys
import time


def binding_of(decoder, pcap):
    """The server end of the first SYN in the capture."""
    for line in subprocess.run([decoder, "segments", pcap], capture_output=True, text=True, check=True,
                               timeout=60).stdout.splitlines():
        f = line.split()
        if len(f) >= 6 and f[5] == "0x002":
            return f[2]
    return None


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_file(path, proc, seconds=15):
    """Waits until path exists; False when the process that should write it ended or the time passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def run_listener(listener, tmp, name, idle=3, max_seconds=60, stop_file=None):
    """Starts tools/udp-listener; returns (process, port text, folder of received datagrams)."""
    port_file, out_dir = os.path.join(tmp, name + ".port"), os.path.join(tmp, name)
    cmd = [sys.executable, listener, "--port-file", port_file, "--out-dir", out_dir, "--idle", str(idle),
           "--max-seconds", str(max_seconds)]
    if stop_file:
        cmd += ["--stop-file", stop_file]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    if not wait_for_file(port_file, proc):
        raise RuntimeError("the UDP listener did not start")
    return proc, open(port_file).read().strip(), out_dir


def datagrams(out_dir, first=0, last=None):
    """The received datagrams in arrival order (file numbers first..last-1), as lists of text lines."""
    paths = sorted(glob.glob(os.path.join(out_dir, "*.bin")))[first:last]
    return [open(p, "rb").read().decode().split("\n") for p in paths]


def datagram_count(out_dir):
    return len(glob.glob(os.path.join(out_dir, "*.bin")))


def metric_sums(out_dir, host_id, accept, first=0, last=None):
    """Sums of the observations whose name accept() takes, over datagrams first..last-1. Lines of another
    host id are returned apart so that the caller can fail on them."""
    sums, foreign = collections.Counter(), []
    for lines in datagrams(out_dir, first, last):
        for line in lines:
            f = line.split(" ")
            if len(f) == 4 and accept(f[1]):
                if f[0] != str(host_id):
                    foreign.append(line)
                sums[f[1]] += float(f[2])
    return sums, foreign


def is_family_tput(name):
    # host.queries.<action>.<query id>.tput: the family's executions (not its errors, rows, ...).
    return name.startswith("host.queries.") and len(name.split(".")) == 5 and name.endswith(".tput")


def tput_sums(out_dir, host_id, first=0, last=None):
    return metric_sums(out_dir, host_id, is_family_tput, first, last)


def expected_sums(events, rename=None):
    """Per family ".tput" that the agent must report for these decoded events. rename(event) may give
    another query id for an event (a digest the agent computes under other settings)."""
    sums = collections.Counter()
    for e in events:
        countable = e["action"].startswith("c") or e["duration_us"] > 0
        if e["action"][0] in "qepc" and countable:
            qid = rename(e) if rename else e["query_id"]
            sums[f"host.queries.{e['action'][0]}.{qid}.tput"] += 1
    return sums


def decoded_events(decoder, pcap, binding):
    out = subprocess.run([decoder, "events", pcap, "--binding", binding], capture_output=True, text=True,
                         check=True, timeout=120).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{") and "action" in line]

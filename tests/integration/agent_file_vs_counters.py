#!/usr/bin/env python3
"""The agent over a recorded sysbench capture, with its default options, counts every statement once.

`qm-mysql-query -dump-file` runs RUNS times over the same capture, each time sending to its own UDP listener;
in every run the per-verb "host.verbs.<verb>.tput" sums must equal the server's Com_<verb> deltas for the
recording. A capture file is read far faster than real time, so a consumer that falls behind must slow the
reading down, never lose events: the totals may not vary from run to run.

usage: agent_file_vs_counters.py AGENT LISTENER PCAP BINDING BEFORE AFTER [RUNS]
  BEFORE/AFTER: "Com_x N" lines of the server's counters around the recording.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_peers import free_port, metric_sums, run_listener  # noqa: E402

HOST_ID = 7
VERBS = ["select", "insert", "update", "delete", "begin", "commit"]


def counters(path):
    return {k: int(v) for k, v in (line.split() for line in open(path) if line.strip())}


def main():
    agent, listener, pcap, binding, before_path, after_path = sys.argv[1:7]
    runs = int(sys.argv[7]) if len(sys.argv) > 7 else 3
    before, after = counters(before_path), counters(after_path)
    want = {v: after.get(f"Com_{v}", 0) - before.get(f"Com_{v}", 0) for v in VERBS}
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(runs):
            proc, port, out_dir = run_listener(listener, tmp, f"run{i}", idle=3, max_seconds=300)
            r = subprocess.run([agent, "-api-token=test-token", f"-host-id={HOST_ID}", f"-binding={binding}",
                                "-log-type=stderr", f"-lock-dir={tmp}/lock", f"-run-dir={tmp}/run",
                                f"-api-uri=https://127.0.0.1:{free_port()}/api", f"-dump-file={pcap}",
                                f"-aggr-uri=127.0.0.1:{port}"], capture_output=True, text=True, timeout=300)
            proc.wait(timeout=320)
            sums, foreign = metric_sums(out_dir, HOST_ID, lambda n: n.startswith("host.verbs.") and n.endswith(".tput"))
            got = {v: int(sums.get(f"host.verbs.{v}.tput", 0)) for v in VERBS}
            ok = r.returncode == 0 and got == want and not foreign and want["select"] > 0
            failed += not ok
            print(f"{'ok  ' if ok else 'FAIL'} agent run {i + 1}/{runs}: status {r.returncode}, "
                  + " ".join(f"{v} {got[v]}/{want[v]}" for v in VERBS))
            if r.returncode != 0:
                print(r.stderr[-2000:])
    print(f"{runs - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The agent program end to end over recorded captures, and its shutdown on an interrupt.

Capture-file mode: for each recorded session `qm-mysql-query -dump-file` runs capture, decoder, fan-out,
per-second metrics and the aggregator sender to a UDP listener (tools/udp-listener) on a free 127.0.0.1
port, with the API pointed at a closed 127.0.0.1 port (an unreachable API must neither block nor stop it).
At the end of the file the agent shuts down in order, so the listener must have received, per family, a
sum of ".tput" equal to the countable events `qm-decode events` prints for the same file. The agent must log
"exiting main" and end with status 0.

Interrupt: the agent captures live on the loopback device; SIGINT must start the same ordered shutdown
("exiting main", status 0) within a few seconds. Skipped when the loopback device cannot be opened.

Usage: agent_dump_file.py QM_MYSQL_QUERY QM_DECODE DATA_DIR LISTENER
"""
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_peers import binding_of, expected_sums, free_port, run_listener  # noqa: E402
import agent_peers  # noqa: E402

HOST_ID = 7
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def tput_sums(out_dir):
    sums, foreign = agent_peers.tput_sums(out_dir, HOST_ID)
    for line in foreign:
        check(False, f"host id in {line!r}")
    return sums


def agent_args(agent, tmp, binding, extra):
    return [agent, "-api-token=test-token", f"-host-id={HOST_ID}", f"-binding={binding}", "-log-type=stderr",
            f"-lock-dir={tmp}/lock", f"-run-dir={tmp}/run", f"-api-uri=https://127.0.0.1:{free_port()}/api"] + extra


def check_capture_files(agent, decoder, data, listener, tmp):
    for pcap in sorted(glob.glob(os.path.join(data, "*_session.pcap"))):
        tag = os.path.basename(pcap)
        binding = binding_of(decoder, pcap)
        if not check(binding, f"{tag}: no SYN"):
            continue
        events = [json.loads(l) for l in subprocess.run(
            [decoder, "events", pcap, "--binding", binding], capture_output=True, text=True, check=True,
            timeout=60).stdout.splitlines() if l.startswith("{") and "action" in l]
        want = expected_sums(events)
        if not check(want, f"{tag}: no countable events"):
            continue
        for mode in ("sync", "async"):
            proc, port, out_dir = run_listener(listener, tmp, f"{tag}.{mode}")
            run = subprocess.run(agent_args(agent, tmp, binding, [f"-dump-file={pcap}", f"-aggr-uri=127.0.0.1:{port}",
                                                                  f"-capture-mode={mode}"]),
                                 capture_output=True, text=True, timeout=60)
            proc.wait(timeout=70)
            check(run.returncode == 0, f"{tag}/{mode}: status {run.returncode}: {run.stderr[-2000:]}")
            check("exiting main" in run.stderr, f"{tag}/{mode}: no ordered shutdown in the log")
            got = tput_sums(out_dir)
            for name in sorted(set(want) | set(got)):
                check(got.get(name, 0) == want.get(name, 0),
                      f"{tag}/{mode}: {name}: sent {got.get(name, 0)}, events {want.get(name, 0)}")
            print(f"{tag}/{mode}: {sum(want.values())} events in {len(want)} families checked")


def check_interrupt(agent, listener, tmp):
    proc_l, port, _ = run_listener(listener, tmp, "interrupt")
    binding = f"127.0.0.1:{free_port()}"
    p = subprocess.Popen(agent_args(agent, tmp, binding, ["-capture-device=lo", f"-aggr-uri=127.0.0.1:{port}"]),
                         stderr=subprocess.PIPE, text=True)
    log = []
    started = time.monotonic()
    # Wait until the sniffer is being created, then interrupt.
    while time.monotonic() - started < 30:
        line = p.stderr.readline()
        if not line:
            break
        log.append(line)
        if "sniffer agent for device" in line:
            time.sleep(1.5)
            break
    if p.poll() is not None:
        text = "".join(log) + p.stderr.read()
        if "error creating sniffer" in text:
            print("interrupt: loopback capture not permitted here; skipped")
            proc_l.kill()
            return
        check(False, f"interrupt: agent ended early: {text[-2000:]}")
        proc_l.kill()
        return
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    try:
        _, rest = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        rest = p.communicate()[1]
        check(False, "interrupt: the agent did not end within 15 s")
    text = "".join(log) + rest
    elapsed = time.monotonic() - sent
    check(p.returncode == 0, f"interrupt: status {p.returncode}")
    check("exiting on interrupt" in text, "interrupt: signal not logged")
    check("exiting main" in text, f"interrupt: no ordered shutdown: {text[-2000:]}")
    print(f"interrupt: ended in {elapsed:.1f} s")
    proc_l.kill()
    proc_l.wait()


def main():
    agent, decoder, data, listener = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        check_capture_files(agent, decoder, data, listener, tmp)
        check_interrupt(agent, listener, tmp)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

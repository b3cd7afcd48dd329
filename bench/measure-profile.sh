#!/usr/bin/env bash
# `qm-decode profile` beside the physical floor and beside pt-query-digest, on the recorded sysbench capture
# of bench/measure-pipeline.sh (text protocol, SIZE megabytes, recorded there when missing and kept in its
# cache folder). In rounds of back-to-back runs in rotating order it times
#   - the bare read: bench/pcap_read, libpcap's loop with an empty callback over the file, and
#   - the profile: `qm-decode profile --format json` in sync mode (capture, connection tracking, MySQL
#     decoder, digests, per-family histograms, the report), and
#   - the same pipeline without the profile: `qm-decode events --summary` (per-family sums only),
# then, once, pt-query-digest --type tcpdump over the text of `tcpdump -x -n -q -tttt` of the same file
# (written first and timed apart; QM_BENCH_PT=0 leaves pt-query-digest out). Wall times are the medians of
# the per-round ratios; CPU times (user + system of every thread) are given beside them, since on a machine
# busy with other work the wall time of a run measures the scheduler as much as the program (the CPU time
# of pt-query-digest, a single-threaded program, is what its wall time is on an idle core). QM_BENCH_INSTR=1
# also counts the instructions of the bare read and of the profile once each under callgrind (user space
# only: the bare read spends most of its time in the kernel, copying the file, which callgrind does not see;
# the count is the figure that repeats on a busy machine, for comparing two builds of the profile).
# Result rows (figure, value, ratio, goal, met) go to stdout as tab-separated lines, progress to stderr.
#   bench/measure-profile.sh [SIZE_MB (default 100)] [ROUNDS (default 5)]
# QM_BUILD names the build folder; QM_BENCH_CACHE the folder of recordings (as for measure-pipeline.sh);
# QM_BENCH_RT=1 runs the timed programs at real-time priority (root), so that other work on a busy machine
# does not enter the wall times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
size_mb=${1:-100}
rounds=${2:-5}
build=${QM_BUILD:-$here/../build}
cache=${QM_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qm-bench}
decoder=$build/tools/qm-decode
reader=$build/bench/pcap_read
for b in "$decoder" "$reader"; do
  [ -x "$b" ] || { echo "missing $b (build it: ninja -C $build qm-decode pcap_read)" >&2; exit 2; }
done
QM_RECORD_ONLY=1 QM_BUILD=$build QM_BENCH_CACHE=$cache "$here/measure-pipeline.sh" "$size_mb"
capture=$cache/sysbench-${size_mb}MB.pcap
binding=127.0.0.1:$(cat "$capture.port")

python3 - "$reader" "$decoder" "$capture" "$binding" "$rounds" "${QM_BENCH_PT:-1}" "${QM_BENCH_INSTR:-0}" <<'PY'
import os, re, resource, shutil, statistics, subprocess, sys, tempfile, time

reader, decoder, capture, binding, rounds, with_pt, with_instr = sys.argv[1:8]
rounds = int(rounds)
GOAL_BARE, GOAL_PT = 1.5, 100
cmds = {
    "bare": [reader, capture],
    "profile": [decoder, "profile", capture, "--binding", binding, "--capture-mode", "sync", "--format", "json"],
    "summary": [decoder, "events", capture, "--binding", binding, "--capture-mode", "sync", "--summary"],
}
plain = dict(cmds)  # without the real-time prefix, for callgrind
if os.environ.get("QM_BENCH_RT") == "1":
    cmds = {k: ["chrt", "-f", "10"] + v for k, v in cmds.items()}


def timed_cpu(cmd, out=subprocess.DEVNULL):
    """Wall and CPU time (user + system of the program and its threads) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=out, stderr=subprocess.DEVNULL, timeout=3600)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def timed(cmd, out=subprocess.DEVNULL):
    return timed_cpu(cmd, out)[0]


def instructions(cmd):
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(tmp, "cg")] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=3600).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def note(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr)


timed(cmds["bare"])  # the file into the page cache
ratios, walls, overhead, cpus, cpu_ratios = [], [], [], [], []
names = list(cmds)
for i in range(rounds):
    order = names[i % 3:] + names[:i % 3]
    res = {name: timed_cpu(cmds[name]) for name in order}
    ratios.append(res["profile"][0] / res["bare"][0])
    overhead.append(res["profile"][0] / res["summary"][0])
    walls.append(res["profile"][0])
    cpus.append(res["profile"][1])
    cpu_ratios.append(res["profile"][1] / res["bare"][1])
    note("round %d: bare %.3f s (cpu %.3f), profile %.3f s (%.2fx, cpu %.3f), events --summary %.3f s (cpu %.3f)" %
         (i + 1, res["bare"][0], res["bare"][1], res["profile"][0], ratios[-1], res["profile"][1],
          res["summary"][0], res["summary"][1]))
size = os.path.getsize(capture) / 1e6
row = lambda *f: print("\t".join(str(x) for x in f))
wall, ratio = statistics.median(walls), statistics.median(ratios)
row("qm-decode profile wall time, sync (%.0f MB)" % size, "%.3f s" % wall, "%.2fx bare read" % ratio,
    "<= %.1fx" % GOAL_BARE, "yes" if ratio <= GOAL_BARE else "no")
row("qm-decode profile beside the same pipeline without it (events --summary)", "-",
    "%.2fx" % statistics.median(overhead), "-", "-")
cpu = statistics.median(cpus)
row("qm-decode profile CPU time (all threads)", "%.3f s" % cpu, "%.2fx bare read" % statistics.median(cpu_ratios),
    "-", "-")
if with_instr == "1" and shutil.which("valgrind"):
    note("instructions under callgrind")
    ib, ip = instructions(plain["bare"]), instructions(plain["profile"])
    row("instructions (user space): bare read %.0f M, profile %.0f M" % (ib / 1e6, ip / 1e6), "-",
        "%.2fx bare read" % (ip / ib), "-", "-")
    if os.environ.get("QM_BENCH_INSTR_SUMMARY") == "1":
        isum = instructions(plain["summary"])
        row("instructions (user space): events --summary %.0f M" % (isum / 1e6), "-", "%.2fx" % (ip / isum), "-", "-")
if with_pt != "0" and shutil.which("pt-query-digest"):
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "run.txt")
        note("tcpdump text of the capture")
        with open(text, "w") as f:
            ttext = timed(["tcpdump", "-r", capture, "-x", "-n", "-q", "-tttt", "tcp port " + binding.split(":")[1]], f)
        note("pt-query-digest over %.0f MB of text" % (os.path.getsize(text) / 1e6))
        tpt, cpt = timed_cpu(["pt-query-digest", "--type", "tcpdump", "--watch-server", binding, "--limit", "100%",
                              "--output", "json", text])
    row("pt-query-digest wall time (after %.1f s of tcpdump text)" % ttext, "%.1f s" % tpt,
        "%.0fx qm-decode profile" % (tpt / wall), ">= %dx" % GOAL_PT, "yes" if tpt / wall >= GOAL_PT else "no")
    row("pt-query-digest CPU time", "%.1f s" % cpt, "%.0fx qm-decode profile's CPU time" % (cpt / cpu),
        ">= %dx" % GOAL_PT, "yes" if cpt / cpu >= GOAL_PT else "no")
PY

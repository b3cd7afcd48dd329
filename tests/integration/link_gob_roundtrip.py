#!/usr/bin/env python3
"""Record stream against Go's encoding/gob, both ways.

Builds tools/gob-peer offline in a temporary folder, then:
  - our writer's MetricAgentData stream equals the Go encoder's byte for byte;
  - query samples and an observation batch that we write decode with Go to the same records;
  - records Go writes with extra, unknown fields (and another field order) read back with our reader.
Usage: link_gob_roundtrip.py LINK_CODEC GOB_PEER_SOURCE_DIR
Exit status 77 (skipped) when no Go toolchain is installed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def lines_of(out):
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120, **kw).stdout


def main():
    codec, peer_src = sys.argv[1], sys.argv[2]
    if not shutil.which("go"):
        print("go toolchain not found; skipping")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, GOFLAGS="-mod=mod", GOPROXY="off", GOCACHE=os.path.join(tmp, "cache"),
                   GOPATH=os.path.join(tmp, "gopath"), CGO_ENABLED="0")
        peer = os.path.join(tmp, "gob-peer")
        subprocess.run(["go", "build", "-o", peer, "."], cwd=peer_src, env=env, check=True, timeout=300)
        failures = 0

        ours, theirs = os.path.join(tmp, "ours.bin"), os.path.join(tmp, "theirs.bin")
        run([codec, "encode-agent-data", ours])
        run([peer, "encode-agent-data", theirs])
        a, b = open(ours, "rb").read(), open(theirs, "rb").read()
        if a != b:
            print(f"agent data differs:\n ours   {a.hex()}\n theirs {b.hex()}")
            failures += 1

        samples = os.path.join(tmp, "samples.bin")
        wrote = lines_of(run([codec, "write-samples", samples]))
        got = lines_of(run([peer, "decode-samples", samples]))
        if wrote != got:
            print(f"query samples differ:\n wrote {wrote}\n go read {got}")
            failures += 1

        batch = os.path.join(tmp, "batch.bin")
        wrote = lines_of(run([codec, "write-observations", batch]))
        got = lines_of(run([peer, "decode-observations", batch]))
        if wrote != got:
            print(f"observations differ:\n wrote {wrote}\n go read {got}")
            failures += 1

        records = os.path.join(tmp, "records.bin")
        wrote = lines_of(run([peer, "write-records", records]))
        got = lines_of(run([codec, "read-records", records]))
        if wrote != got:
            print(f"records from go differ:\n go wrote {wrote}\n we read  {got}")
            failures += 1

        print(f"{4 - failures} passed, {failures} failed")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

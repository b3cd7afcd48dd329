#!/usr/bin/env python3
"""A UDP listener that stands in for the aggregator in tests: it binds 127.0.0.1 on a free port, writes the
port number to --port-file, and stores every datagram it receives as one file (000000.bin, 000001.bin, ...)
in --out-dir. It stops by itself: after --idle seconds without a datagram once one has arrived, after
--max-seconds in all, after --max-datagrams, or when --stop-file appears.

    udp_listener.py --port-file P --out-dir D [--idle 2] [--max-seconds 60] [--max-datagrams 100000]
                    [--stop-file S]

Standard library only.
"""
import argparse
import os
import socket
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--idle", type=float, default=2.0)
    ap.add_argument("--max-seconds", type=float, default=60.0)
    ap.add_argument("--max-datagrams", type=int, default=100000)
    ap.add_argument("--stop-file")
    a = ap.parse_args()

    os.makedirs(a.out_dir, exist_ok=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # A burst of datagrams from a replayed capture must not overflow the default receive buffer.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.1)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.replace(tmp, a.port_file)  # readers never see a partial number

    start = last = time.monotonic()
    count = 0
    while count < a.max_datagrams:
        now = time.monotonic()
        if now - start > a.max_seconds or (count and now - last > a.idle):
            break
        if a.stop_file and os.path.exists(a.stop_file):
            break
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        with open(os.path.join(a.out_dir, f"{count:06d}.bin"), "wb") as f:
            f.write(data)
        count += 1
        last = time.monotonic()
    sock.close()
    print(count)


if __name__ == "__main__":
    main()

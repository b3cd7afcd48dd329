#!/usr/bin/env python3
"""Rewrites a recorded capture the way a lossy network or a late start would show it to the agent.

    pcap-perturb.py MODE IN.pcap OUT.pcap [--server-port PORT] [--exchanges N]

Modes (each keeps the byte streams of every connection the same, only their segments change):
  split         every data segment of 2 bytes or more becomes two segments
  duplicate     every data segment is captured twice
  swap          split, then the two halves of each segment arrive in the wrong order
  overlap       split, then a retransmission spanning the tail of the first half and the head of the second
                comes between them, and again after them
  window-probe  split, then the first byte alone (a window probe) and a longer resend of the whole segment
  keepalive     after every data segment both kinds of keep-alive probe from its sender (no byte, and one
                old byte at the next sequence number - 1), each answered by a bare acknowledgement
  fin-data      a side's last data segment carries its FIN (the separate FIN segment is removed)
  late-start    each connection loses its handshake and its first N request/response exchanges (--exchanges,
                default 1: the login), cut at segment boundaries, as when the agent starts late
  cut           each connection loses its client's Nth data segment (--segment, default 4), as when the
                capture misses a frame: the stream has a hole (this one changes the byte streams)

Classic pcap files (either byte order, micro- or nanosecond stamps) with Ethernet, Linux cooked (v1, v2) or
null link types; IPv4 and IPv6. Lengths and sequence numbers are rewritten; checksums are left as they are
(nothing downstream checks them). Python standard library only; usable as a module (see `perturb`).
"""
import argparse
import struct
import sys

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
LINK_HEADER = {0: 4, 1: 14, 113: 16, 276: 20}


class Capture:
    def __init__(self, endian, header, linktype, records):
        self.endian = endian      # "<" or ">"
        self.header = header      # the 24-byte global header, kept as it was
        self.linktype = linktype
        self.records = records    # [(ts_sec, ts_frac, frame bytes)]


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise SystemExit(f"{path}: not a classic pcap file")
    linktype = struct.unpack(endian + "I", data[20:24])[0] & 0x0FFFFFFF
    if linktype not in LINK_HEADER:
        raise SystemExit(f"{path}: link type {linktype} not supported")
    records, pos = [], 24
    while pos + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack(endian + "IIII", data[pos:pos + 16])
        records.append((sec, frac, data[pos + 16:pos + 16 + incl]))
        pos += 16 + incl
    return Capture(endian, data[:24], linktype, records)


def write_pcap(path, cap, records):
    with open(path, "wb") as f:
        f.write(cap.header)
        for sec, frac, frame in records:
            f.write(struct.pack(cap.endian + "IIII", sec, frac, len(frame), len(frame)))
            f.write(frame)


class Segment:
    """One TCP segment of a frame, with enough of the frame to build it again."""

    def __init__(self, cap, rec):
        self.sec, self.frac, frame = rec
        self.frame = frame
        self.tcp = None
        link = LINK_HEADER[cap.linktype]
        if cap.linktype == 1 and frame[12:14] == b"\x00\x00":
            link = 16
        ip = frame[link:]
        if len(ip) < 20:
            return
        version = ip[0] >> 4
        if version == 4:
            ihl = (ip[0] & 15) * 4
            if ip[9] != 6:
                return
            total = struct.unpack(">H", ip[2:4])[0]
            self.src, self.dst = ip[12:16], ip[16:20]
            tcp_at, ip_end = ihl, total
        elif version == 6:
            if ip[6] != 6:
                return
            total = 40 + struct.unpack(">H", ip[4:6])[0]
            self.src, self.dst = ip[8:24], ip[24:40]
            tcp_at, ip_end = 40, total
        else:
            return
        self.version, self.link, self.tcp_at = version, link, tcp_at
        tcp = ip[tcp_at:ip_end]
        self.sport, self.dport, self.seq, self.ack = struct.unpack(">HHII", tcp[:12])
        doff = (tcp[12] >> 4) * 4
        self.flags = ((tcp[12] & 1) << 8) | tcp[13]
        self.tcp = tcp[:doff]
        self.payload = tcp[doff:]
        self.head = frame[:link] + ip[:tcp_at]

    def with_(self, seq=None, payload=None, flags=None, frac_add=0):
        """The frame of this segment with another sequence number, payload or flags."""
        seq = self.seq if seq is None else seq & 0xFFFFFFFF
        payload = self.payload if payload is None else payload
        flags = self.flags if flags is None else flags
        tcp = bytearray(self.tcp)
        tcp[4:8] = struct.pack(">I", seq)
        tcp[12] = (tcp[12] & 0xF0) | ((flags >> 8) & 1)
        tcp[13] = flags & 0xFF
        head = bytearray(self.head)
        ip = self.link
        if self.version == 4:
            head[ip + 2:ip + 4] = struct.pack(">H", self.tcp_at + len(tcp) + len(payload))
        else:
            head[ip + 4:ip + 6] = struct.pack(">H", len(tcp) + len(payload))
        return (self.sec, self.frac + frac_add, bytes(head) + bytes(tcp) + bytes(payload))

    def record(self):
        return (self.sec, self.frac, self.frame)


def server_port_of(segments):
    for s in segments:
        if s.tcp is not None and s.flags & SYN and not s.flags & ACK:
            return s.dport
    raise SystemExit("no SYN in the capture: give --server-port")


def conn_key(s, port):
    return (s.src, s.sport) if s.dport == port else (s.dst, s.dport)


def split_records(segments):
    out = []
    for s in segments:
        if s.tcp is None or len(s.payload) < 2 or s.flags & (SYN | RST):
            out.append(s.record())
            continue
        h = len(s.payload) // 2
        out.append(s.with_(payload=s.payload[:h], flags=s.flags & ~FIN))
        out.append(s.with_(seq=s.seq + h, payload=s.payload[h:]))
    return out


def pairs(cap, segments, emit):
    """Calls emit(first half, second half) for each data segment that splits; other frames pass."""
    out = []
    for s in segments:
        if s.tcp is None or len(s.payload) < 2 or s.flags & (SYN | RST | FIN):
            out.append(s.record())
            continue
        h = len(s.payload) // 2
        out.extend(emit(s, h))
    return out


def late_start(segments, port, exchanges):
    """Drops each connection's packets before the start of its request number `exchanges` (0: the login).
    Returns the records and {client (ip bytes, port): (sec, frac) of the first packet kept}."""
    state = {}  # key -> [requests started, last data was from the server, cut time or None]
    keep = []
    for s in segments:
        if s.tcp is None:
            keep.append(s.record())
            continue
        k = conn_key(s, port)
        st = state.setdefault(k, [0, True, None])
        if st[2] is None and s.payload:
            to_server = s.dport == port
            if to_server and st[1]:
                if st[0] == exchanges:
                    st[2] = (s.sec, s.frac)
                st[0] += 1
            st[1] = not to_server
        if st[2] is not None:
            keep.append(s.record())
    return keep, {k: v[2] for k, v in state.items() if v[2] is not None}


def cut_segment(segments, port, nth):
    """The records without each connection's nth client data segment, and the bytes cut per client
    endpoint."""
    seen, out, cut = {}, [], {}
    for s in segments:
        if s.tcp is not None and s.payload and s.dport == port:
            k = conn_key(s, port)
            seen[k] = seen.get(k, 0) + 1
            if seen[k] == nth:
                cut[k] = len(s.payload)
                continue
        out.append(s.record())
    return out, cut


def perturb(mode, cap, port=None, exchanges=1, segment=4):
    """The records of the perturbed capture (and, for late-start and cut, what was cut per connection)."""
    segments = [Segment(cap, r) for r in cap.records]
    if port is None:
        port = server_port_of(segments)
    if mode == "split":
        return split_records(segments)
    if mode == "duplicate":
        out = []
        for s in segments:
            out.append(s.record())
            if s.tcp is not None and s.payload:
                out.append(s.record())
        return out
    if mode == "swap":
        return pairs(cap, segments, lambda s, h: [s.with_(seq=s.seq + h, payload=s.payload[h:]),
                                                  s.with_(payload=s.payload[:h])])
    if mode == "overlap":
        def emit(s, h):
            lo, hi = h // 2, h + max(1, (len(s.payload) - h) // 2)
            again = s.with_(seq=s.seq + lo, payload=s.payload[lo:hi])
            return [s.with_(payload=s.payload[:h]), again, s.with_(seq=s.seq + h, payload=s.payload[h:]), again]
        return pairs(cap, segments, emit)
    if mode == "window-probe":
        return pairs(cap, segments, lambda s, h: [s.with_(payload=s.payload[:1]), s.record()])
    if mode == "keepalive":
        out = []
        for s in segments:
            out.append(s.record())
            if s.tcp is None or not s.payload or s.flags & (SYN | FIN | RST):
                continue
            end = s.seq + len(s.payload)
            for probe in (s.with_(seq=end - 1, payload=b"", flags=ACK),
                          s.with_(seq=end - 1, payload=s.payload[-1:], flags=ACK)):
                out.append(probe)
        return out
    if mode == "fin-data":
        last_data = {}  # (conn, direction) -> index in out of its last data segment
        out, segs = [], []
        for s in segments:
            if s.tcp is None:
                out.append(s.record())
                segs.append(None)
                continue
            d = (conn_key(s, port), s.dport == port)
            if s.flags & FIN and not s.payload and d in last_data:
                i = last_data.pop(d)
                data = segs[i]
                if (data.seq + len(data.payload)) & 0xFFFFFFFF == s.seq:
                    out[i] = data.with_(flags=data.flags | FIN)
                    continue
            if s.payload:
                last_data[d] = len(out)
            out.append(s.record())
            segs.append(s)
        return out
    if mode == "late-start":
        return late_start(segments, port, exchanges)
    if mode == "cut":
        return cut_segment(segments, port, segment)
    raise SystemExit(f"unknown mode {mode}")


MODES = ["split", "duplicate", "swap", "overlap", "window-probe", "keepalive", "fin-data", "late-start", "cut"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=MODES)
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--server-port", type=int)
    ap.add_argument("--exchanges", type=int, default=1)
    ap.add_argument("--segment", type=int, default=4)
    a = ap.parse_args()
    cap = read_pcap(a.input)
    out = perturb(a.mode, cap, a.server_port, a.exchanges, a.segment)
    if a.mode in ("late-start", "cut"):
        out = out[0]
    write_pcap(a.output, cap, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Descriptor pressure: a thousand clients connect and drop at once, and clients
keep coming after the proxy has run out of file descriptors. The proxy refuses
what it cannot hold without spinning, gives back every descriptor, and serves
the next client."""

import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultlib  # noqa: E402
import peerlib  # noqa: E402
from peerlib import check  # noqa: E402

WIRE = faultlib.pop3_wire(4)
CROWD = 1000


def connect_many(port, count):
    """`count` non-blocking connects to the port, all started at once."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    return socks


def drop_all(socks):
    for i, s in enumerate(socks):
        if i % 2:
            # Half of them leave with a reset instead of an end of stream.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def first_bytes(socks, wait):
    """What each socket received within `wait` seconds: bytes, b"" for a close
    (or reset), None for nothing yet."""
    got = {s: None for s in socks}
    deadline = time.monotonic() + wait
    pending = set(socks)
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select(list(pending)[:1000], [], [], 0.1)
        for s in ready:
            try:
                got[s] = s.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                got[s] = b""
            pending.discard(s)
    return got


def case_thousand_connect_and_drop(args, ws):
    faultlib.raise_own_descriptor_limit(3 * CROWD + 256)
    # A sanitized proxy keeps freed memory in quarantine (256 MB by default),
    # which would read as growth; a small one lets memory be reused as usual.
    options = os.environ.get("ASAN_OPTIONS", "detect_leaks=1")
    os.environ["ASAN_OPTIONS"] = options + ":quarantine_size_mb=4"
    with faultlib.FakeServer(faultlib.pop3_script(faultlib.serve_message(WIRE))) as upstream:
        proxy = faultlib.start_proxy(ws, args, [peerlib.ServerEntry(1, upstream.port)])
        pid = proxy.proc.pid
        faultlib.retrieve(proxy.port())
        fds = faultlib.fd_count(pid)
        after = []
        for round_no in range(2):
            crowd = connect_many(proxy.port(), CROWD)
            try:
                peerlib.wait_until(lambda: upstream.open_count() >= CROWD, 60,
                                   "{} upstream sessions".format(CROWD))
                peak = faultlib.rss_kb(pid)
            finally:
                drop_all(crowd)
            peerlib.wait_until(lambda: upstream.open_count() == 0, 30,
                               "every upstream session to close after its client")
            peerlib.wait_until(lambda: faultlib.fd_count(pid) <= fds, 30,
                               "the proxy to give back its descriptors")
            reply = faultlib.retrieve(proxy.port(), timeout=10)[0]
            check(reply in faultlib.delivered_forms(WIRE), "next client got a damaged message")
            after.append(faultlib.rss_kb(pid))
            print("round {}: RSS {} kB with {} sessions, {} kB after they dropped".format(
                round_no + 1, peak, CROWD, after[-1]))
        # Memory of dropped sessions is reused, not piled up round after round.
        check(after[1] <= after[0] + 8 * 1024,
              "RSS grew from {} kB to {} kB over a second crowd".format(after[0], after[1]))
        proxy.wait_counters({"ConnectionsCount": 2 * CROWD + 3, "MessagesIn": 3})
        proxy.stop()


def case_beyond_descriptor_limit(args, ws):
    # Sessions take descriptors in pairs: one limit leaves a last one free for
    # accepting (and refusing), the other leaves none, so accept itself fails.
    for limit in (64, 65):
        sub = peerlib.Workspace("limit-{}".format(limit))
        try:
            crowd_at_limit(args, sub, limit)
        finally:
            sub.close()


def crowd_at_limit(args, ws, limit):
    with faultlib.FakeServer(faultlib.pop3_script(faultlib.serve_message(WIRE))) as upstream:
        proxy = faultlib.start_proxy(ws, args, [peerlib.ServerEntry(1, upstream.port)])
        pid = proxy.proc.pid
        faultlib.limit_descriptors(pid, limit)
        faultlib.retrieve(proxy.port())
        crowd = connect_many(proxy.port(), 2 * limit)
        try:
            got = first_bytes(crowd, 5)
            served = sum(1 for v in got.values() if v and v.startswith(b"+OK"))
            refused = sum(1 for v in got.values() if v is not None and not v.startswith(b"+OK"))
            waiting = sum(1 for v in got.values() if v is None)
            # Out of descriptors with clients still queued: it must wait, not spin.
            cpu_before = faultlib.cpu_seconds(pid)
            time.sleep(3.0)
            spent = faultlib.cpu_seconds(pid) - cpu_before
            faultlib.check_alive(proxy)
            print("{} clients at a limit of {} descriptors: {} served, {} refused, {} waiting; "
                  "{:.2f} s CPU in 3 s while full".format(len(crowd), limit, served, refused,
                                                          waiting, spent))
            check(served > 0, "nobody was served")
            check(spent < 0.5, "rozediz used {:.2f} s of CPU in 3 s while out of descriptors".format(
                spent))
            # The sessions it holds work in full while it is out of descriptors.
            delivered = 0
            for s, greeting in got.items():
                if greeting and greeting.startswith(b"+OK"):
                    reply = retrieve_on(s)
                    check(reply in faultlib.delivered_forms(WIRE),
                          "a held session got a damaged message")
                    delivered += 1
        finally:
            drop_all(crowd)
        # Every message delivered is counted, and every client accepted,
        # also those refused for want of descriptors.
        proxy.wait_counters({"MessagesIn": 1 + delivered, "ConnectionsCount": 1 + len(crowd)})
        # Recovered: the next client is served in full, and in time.
        started = time.monotonic()
        reply = peerlib.wait_until(lambda: try_retrieve(proxy.port()), 15,
                                   "a client to be served after the crowd left")
        check(reply in faultlib.delivered_forms(WIRE), "next client got a damaged message")
        print("served again {:.2f} s after the crowd left".format(time.monotonic() - started))
        proxy.stop()


def retrieve_on(sock):
    """Logs in and retrieves message 1 on a socket that has had its greeting."""
    sock.setblocking(True)
    sock.settimeout(10)
    buf = b""
    sock.sendall(b"USER a\r\n")
    buf = faultlib.recv_line(sock, buf)[1]
    sock.sendall(b"PASS b\r\n")
    buf = faultlib.recv_line(sock, buf)[1]
    sock.sendall(b"RETR 1\r\n")
    data = buf
    while not data.endswith(b"\r\n.\r\n"):
        chunk = sock.recv(65536)
        check(chunk, "a held session closed during its retrieval")
        data += chunk
    return data


def try_retrieve(port):
    try:
        return faultlib.retrieve(port, timeout=5)[0]
    except (OSError, peerlib.CheckFailed):
        return None


if __name__ == "__main__":
    peerlib.run_suite("faults-descriptors", [
        ("thousand_connect_and_drop", case_thousand_connect_and_drop),
        ("beyond_descriptor_limit", case_beyond_descriptor_limit),
    ])

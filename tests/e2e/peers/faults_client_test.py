#!/usr/bin/env python3
"""The mail client misbehaves: it drops the connection in the middle of a
message (politely or with a reset), or stops reading for half a minute while
ten others retrieve. Real peers on the other side: Dovecot and smtp-sink."""

import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultlib  # noqa: E402
import peerlib  # noqa: E402
from peerlib import CRLF, check, check_equal  # noqa: E402

USER = b"alice"
PASSWORD = b"wonder4land"
BIG = peerlib.make_message(1, b"the big one", body=peerlib.long_body(8 * 1024 * 1024))
MEDIUM = peerlib.make_message(2, b"a medium one", body=peerlib.long_body(1024 * 1024))
STALL_SECONDS = 30


def pop3_setup(args, ws):
    dovecot = peerlib.Dovecot(ws, [BIG, MEDIUM], USER, PASSWORD)
    direct = peerlib.retrieve_all(dovecot.port, USER, PASSWORD, 2)
    proxy = faultlib.start_proxy(ws, args, [peerlib.ServerEntry(1, dovecot.port)])
    return dovecot, direct, proxy


def retrieve_checked(port, number, direct):
    with peerlib.Pop3Raw(port, timeout=60) as c:
        _, r = c.login(USER, PASSWORD)
        check(r.startswith(b"+OK"), "login failed: {!r}".format(r))
        reply = c.multiline(b"RETR %d" % number)
        c.command(b"QUIT")
    check(reply in faultlib.delivered_forms(direct[number - 1]),
          "message {} arrived damaged ({} bytes)".format(number, len(reply)))


def settle_descriptors(pid, baseline, what):
    # Both sockets of an ended session go; a lingering one has 30 s at most,
    # but a client that left wants nothing more, so it goes at once here.
    peerlib.wait_until(lambda: faultlib.fd_count(pid) <= baseline, 10,
                       "descriptors of {} to be released (baseline {}, now {})".format(
                           what, baseline, faultlib.fd_count(pid)))


def case_pop3_client_drops_mid_message(args, ws):
    dovecot, direct, proxy = pop3_setup(args, ws)
    pid = proxy.proc.pid
    retrieve_checked(proxy.port(), 2, direct)
    baseline = faultlib.fd_count(pid)
    completed = 1
    for reset in (False, True, False, True):
        c = peerlib.Pop3Raw(proxy.port(), timeout=30)
        c.login(USER, PASSWORD)
        c.send(b"RETR 1" + CRLF)
        got = len(c.buf)
        while got < 300000:
            got += len(c.sock.recv(1 << 16))
        if reset:
            # An abortive close: the proxy sees a reset, not an end of stream.
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        retrieve_checked(proxy.port(), 2, direct)
        completed += 1
        faultlib.check_alive(proxy)
    settle_descriptors(pid, baseline, "dropped clients")
    # Only the complete retrievals count; nothing was lost on the way.
    proxy.wait_counters({"MessagesIn": completed, "ConnectionsCount": completed + 4})
    proxy.stop()


def case_smtp_client_drops_mid_data(args, ws):
    sink = peerlib.SmtpSink(ws)
    proxy = faultlib.start_proxy(ws, args, [peerlib.ServerEntry(0, sink.port)])
    message = peerlib.make_message(5, b"outgoing", body=peerlib.long_body(400000)).replace(
        b"\n", CRLF)
    data = peerlib.data_bytes(message)
    for reset, cut in ((False, 200), (True, 200000), (False, len(data) - 3)):
        c = peerlib.SmtpRaw(proxy.port(), timeout=30)
        c.command(b"EHLO client.example")
        check(c.command(b"MAIL FROM:<a@example.org>").startswith(b"250"), "MAIL refused")
        check(c.command(b"RCPT TO:<b@example.net>").startswith(b"250"), "RCPT refused")
        check(c.command(b"DATA").startswith(b"354"), "DATA refused")
        c.sock.sendall(data[:cut])
        time.sleep(0.2)
        if reset:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    # A cut message must never be handed on as complete.
    time.sleep(1.0)
    partial = [d for d in sink.dumps() if d.endswith(b"\n\n")]
    check_equal(len(partial), 0, "messages the sink accepted from clients that dropped")
    with peerlib.SmtpRaw(proxy.port(), timeout=30) as c:
        c.command(b"EHLO client.example")
        reply = c.submit(b"a@example.org", b"b@example.net", message)
        check(reply.startswith(b"250"), "complete message refused: {!r}".format(reply))
        c.command(b"QUIT")
    stored = sink.wait_messages(1)
    check_equal(len(stored), 1, "stored messages")
    check_equal(stored[0].text, peerlib.sink_form(message), "the complete message")
    proxy.wait_counters({"MessagesOut": 1, "ConnectionsCount": 4})
    proxy.stop()


def ten_retrievals(port, direct):
    """Ten clients at once, each retrieving the medium message; wall time."""
    errors = []

    def one():
        try:
            retrieve_checked(port, 2, direct)
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=one, daemon=True) for _ in range(10)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    took = time.monotonic() - started
    check(not any(t.is_alive() for t in threads), "retrievals did not end in time")
    check(not errors, "retrievals failed: {!r}".format(errors[:3]))
    return took


def case_stalled_reader(args, ws):
    dovecot, direct, proxy = pop3_setup(args, ws)
    pid = proxy.proc.pid
    ten_retrievals(proxy.port(), direct)  # warm up Dovecot's processes
    alone = ten_retrievals(proxy.port(), direct)
    base_rss = faultlib.rss_kb(pid)

    stalled = peerlib.Pop3Raw(proxy.port(), timeout=60)
    try:
        stalled.login(USER, PASSWORD)
        stalled.send(b"RETR 1" + CRLF)
        stall_started = time.monotonic()
        time.sleep(1.0)  # let the proxy fill what it can toward the stalled client
        beside = ten_retrievals(proxy.port(), direct)
        cpu_before = faultlib.cpu_seconds(pid)
        peak_rss = faultlib.rss_kb(pid)
        while time.monotonic() - stall_started < STALL_SECONDS:
            time.sleep(0.5)
            peak_rss = max(peak_rss, faultlib.rss_kb(pid))
        idle_cpu = faultlib.cpu_seconds(pid) - cpu_before
        peak_rss = max(peak_rss, faultlib.peak_rss_kb(pid))
        idle_time = time.monotonic() - stall_started - beside - 1.0
        # Now read it all: the stalled message must be complete and intact.
        data = bytearray(stalled.buf)
        stalled.sock.settimeout(60)
        while not data.endswith(b"\r\n.\r\n"):
            chunk = stalled.sock.recv(1 << 16)
            check(chunk, "the stalled client's connection closed after {} bytes".format(len(data)))
            data += chunk
        reply = bytes(data)
        check(reply in faultlib.delivered_forms(direct[0]),
              "the stalled client's message arrived damaged ({} bytes)".format(len(reply)))
        stalled.command(b"QUIT")
    finally:
        stalled.close()
    print("ten retrievals: {:.2f} s alone, {:.2f} s beside a stalled reader; "
          "RSS {} kB -> {} kB while stalled; {:.2f} s CPU in {:.0f} s of stall".format(
              alone, beside, base_rss, peak_rss, idle_cpu, idle_time))
    check(beside <= 3 * alone + 2.0,
          "ten retrievals took {:.2f} s beside a stalled reader, {:.2f} s alone".format(
              beside, alone))
    check(peak_rss - base_rss < 16 * 1024, "RSS grew from {} kB to {} kB".format(base_rss, peak_rss))
    check(idle_cpu < 0.1 * max(idle_time, 1.0) + 0.3,
          "{:.2f} s CPU while only a stalled client was connected".format(idle_cpu))
    proxy.wait_counters({"MessagesIn": 3 * 10 + 1})
    proxy.stop()


if __name__ == "__main__":
    peerlib.run_suite("faults-client", [
        ("pop3_client_drops_mid_message", case_pop3_client_drops_mid_message),
        ("smtp_client_drops_mid_data", case_smtp_client_drops_mid_data),
        ("stalled_reader", case_stalled_reader),
    ])

#!/usr/bin/env python3
"""The real server misbehaves: it refuses, never completes the connect, accepts
and stays silent, closes in the middle of a message, or sends a header block
that never ends. Each time the client gets the error line or a clean close, the
proxy goes on serving a second client through another port, and nothing that
was complete is lost."""

import hashlib
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultlib  # noqa: E402
import peerlib  # noqa: E402
from peerlib import CRLF, check, check_equal  # noqa: E402

WITNESS = faultlib.pop3_wire(7)


def witness_server():
    return faultlib.FakeServer(faultlib.pop3_script(faultlib.serve_message(WITNESS)))


def check_witness(port, limit=5.0):
    """A second client is served in full and in time while the fault lasts."""
    started = time.monotonic()
    reply = faultlib.retrieve(port)[0]
    took = time.monotonic() - started
    check(reply in faultlib.delivered_forms(WITNESS), "second client got a damaged message")
    check(took < limit, "second client needed {:.1f} s".format(took))


def case_refused(args, ws):
    # Bound but never listening: connects are refused, and no test running
    # beside this one can take the port meanwhile (a port merely found free
    # once was, and its server greeted the client).
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as nobody, witness_server() as witness:
        nobody.bind(("127.0.0.1", 0))
        entries = [peerlib.ServerEntry(1, nobody.getsockname()[1]), peerlib.ServerEntry(1, witness.port)]
        proxy = faultlib.start_proxy(ws, args, entries, connect_timeout=2)
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", proxy.port(0)), timeout=10) as c:
                got = faultlib.read_until_closed(c, 5)
            check_equal(got, b"-ERR Mavo: The attempt to connect was forcefully rejected. \r\n",
                        "reply to a client whose server refuses")
            check_witness(proxy.port(1))
        proxy.wait_counters({"ConnectionsCount": 6, "MessagesIn": 3})
        proxy.stop()


def case_connect_never_completes(args, ws):
    stuck = faultlib.StuckEndpoint()
    try:
        with witness_server() as witness:
            entries = [peerlib.ServerEntry(1, stuck.port), peerlib.ServerEntry(1, witness.port)]
            proxy = faultlib.start_proxy(ws, args, entries, connect_timeout=1)
            started = time.monotonic()
            # Clients that give up while the connect is pending end their
            # sessions; the deadline that stays behind must find nothing.
            quitters = [socket.create_connection(("127.0.0.1", proxy.port(0)), timeout=10)
                        for _ in range(3)]
            with socket.create_connection(("127.0.0.1", proxy.port(0)), timeout=10) as c:
                for q in quitters:
                    q.close()
                # The proxy must not wait for the connect: others go on meanwhile.
                check_witness(proxy.port(1), limit=0.9)
                got = faultlib.read_until_closed(c, 8)
            took = time.monotonic() - started
            check_equal(got, b"-ERR Mavo: Connection timeout. \r\n", "reply after the time-out")
            # The deadline is checked once a second; the machine may be busy.
            check(0.9 <= took <= 5.0, "time-out reply after {:.2f} s".format(took))
            time.sleep(1.5)  # every deadline has passed
            check_witness(proxy.port(1))
            faultlib.check_alive(proxy)
            proxy.wait_counters({"ConnectionsCount": 6, "MessagesIn": 2})
            proxy.stop()
    finally:
        stuck.close()


def case_silent_server(args, ws):
    """Accepts and never greets: the waiting client may wait, nobody else does,
    and the upstream connection goes when the client gives up."""

    def silent(conn, server):
        while not server.stopping.is_set():
            if not conn.recv(4096):
                return

    with faultlib.FakeServer(silent) as mute, witness_server() as witness:
        entries = [peerlib.ServerEntry(1, mute.port), peerlib.ServerEntry(1, witness.port)]
        proxy = faultlib.start_proxy(ws, args, entries, connect_timeout=1)
        waiting = [socket.create_connection(("127.0.0.1", proxy.port(0)), timeout=10)
                   for _ in range(5)]
        try:
            peerlib.wait_until(lambda: mute.accepted == 5, 10, "five silent upstreams")
            for _ in range(3):
                check_witness(proxy.port(1))
            # The connect completed, so the time-out no longer applies: the
            # clients just wait for a greeting that does not come.
            time.sleep(1.5)
            for c in waiting:
                c.setblocking(False)
                try:
                    data = c.recv(100)
                    check(False, "a waiting client got {!r}".format(data))
                except BlockingIOError:
                    pass
        finally:
            for c in waiting:
                c.close()
        peerlib.wait_until(lambda: mute.open_count() == 0, 10,
                           "upstream connections to close after their clients")
        proxy.stop()


def partial_retr(cut):
    """on_retr sending the first `cut` bytes of a long message, then closing."""
    wire = faultlib.pop3_wire(3, body_size=200000)

    def on_retr(conn, n):
        conn.sendall(wire[:cut])
        time.sleep(0.2)
        conn.shutdown(socket.SHUT_RDWR)
        return False
    return wire, on_retr


def case_server_closes_mid_message(args, ws):
    # Inside the header block (nothing can be sent yet) and inside the body
    # (the filtered header and part of the body are already out).
    for cut in (300, 120000):
        sub = peerlib.Workspace("close-at-{}".format(cut))
        try:
            wire, on_retr = partial_retr(cut)
            with faultlib.FakeServer(faultlib.pop3_script(on_retr)) as broken, \
                    witness_server() as witness:
                entries = [peerlib.ServerEntry(1, broken.port),
                           peerlib.ServerEntry(1, witness.port)]
                proxy = faultlib.start_proxy(sub, args, entries)
                with peerlib.Pop3Raw(proxy.port(0), timeout=10) as c:
                    c.login(b"alice", b"secret")
                    c.send(b"RETR 1" + CRLF)
                    got = c.buf + faultlib.read_until_closed(c.sock, 5)
                # Whatever arrived is the start of the message, never garbage.
                check(any(form.startswith(got) for form in faultlib.delivered_forms(wire)),
                      "client got bytes that are not the message's start: {!r}".format(got[:200]))
                check(len(got) <= cut + 2, "client got more than the server sent")
                check_witness(proxy.port(1))
                # The cut message is not counted; the witness is.
                proxy.wait_counters({"MessagesIn": 1, "ConnectionsCount": 2})
                proxy.stop()
        finally:
            sub.close()


def case_smtp_server_closes_mid_data(args, ws):
    """The server takes DATA and goes away halfway: the client must see the
    connection end without any acceptance, so it keeps its message."""

    def smtp(conn, server):
        conn.sendall(b"220 fake ESMTP" + CRLF)
        buf = b""
        while True:
            line, buf = faultlib.recv_line(conn, buf)
            if line is None:
                return
            if line == b"DATA":
                conn.sendall(b"354 go ahead" + CRLF)
                while len(buf) < 100000:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                conn.shutdown(socket.SHUT_RDWR)
                return
            conn.sendall(b"250 ok" + CRLF)

    message = peerlib.make_message(9, b"outgoing", body=peerlib.long_body(400000)).replace(
        b"\n", CRLF)
    with faultlib.FakeServer(smtp) as broken, witness_server() as witness:
        entries = [peerlib.ServerEntry(0, broken.port), peerlib.ServerEntry(1, witness.port)]
        proxy = faultlib.start_proxy(ws, args, entries)
        with peerlib.SmtpRaw(proxy.port(0), timeout=10) as c:
            c.command(b"EHLO client.example")
            c.command(b"MAIL FROM:<a@example.org>")
            c.command(b"RCPT TO:<b@example.net>")
            check(c.command(b"DATA").startswith(b"354"), "DATA refused")
            try:
                c.sock.sendall(peerlib.data_bytes(message))
            except OSError:
                pass  # the proxy may close before it has taken everything
            got = c.buf + faultlib.read_until_closed(c.sock, 10)
        check(b"250" not in got, "client was told the message was taken: {!r}".format(got))
        check_witness(proxy.port(1))
        # "MessagesOut" counts what the client finished sending, whether or
        # not the server took it, so it is not checked here.
        proxy.wait_counters({"MessagesIn": 1, "ConnectionsCount": 2})
        proxy.stop()


def sanitized_build(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return "MAVO_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def case_endless_header_block(args, ws):
    """20 MB of header lines and no empty line: the proxy may not hold it all;
    the client gets every byte or a clean close, and others are served."""
    line = b"X-Filler: " + b"abcdefghij" * 10
    count = 20 * 1024 * 1024 // (len(line) + 2)
    text = CRLF.join(b"%s %07d" % (line, i) for i in range(count)) + CRLF
    wire = b"+OK huge" + CRLF + text + b"." + CRLF
    digests = {hashlib.sha256(f).hexdigest(): len(f) for f in faultlib.delivered_forms(wire)}

    def on_retr(conn, n):
        view = memoryview(wire)
        for at in range(0, len(wire), 1 << 16):
            conn.sendall(view[at:at + (1 << 16)])

    with faultlib.FakeServer(faultlib.pop3_script(on_retr)) as huge, witness_server() as witness:
        entries = [peerlib.ServerEntry(1, huge.port), peerlib.ServerEntry(1, witness.port)]
        proxy = faultlib.start_proxy(ws, args, entries)
        pid = proxy.proc.pid
        check_witness(proxy.port(1))
        base = faultlib.rss_kb(pid)
        peak = [base]
        result = {}

        def fetch():
            h = hashlib.sha256()
            size = 0
            try:
                with peerlib.Pop3Raw(proxy.port(0), timeout=60) as c:
                    c.login(b"alice", b"secret")
                    c.send(b"RETR 1" + CRLF)
                    h.update(c.buf)
                    size = len(c.buf)
                    tail = c.buf[-5:]
                    c.sock.settimeout(60)
                    while not tail.endswith(b"\r\n.\r\n"):
                        chunk = c.sock.recv(1 << 16)
                        if not chunk:
                            break
                        h.update(chunk)
                        size += len(chunk)
                        tail = (tail + chunk)[-5:]
                        # A reader of modest speed, so the proxy has to hold back.
                        if size % (1 << 20) < len(chunk):
                            time.sleep(0.01)
                result["digest"] = h.hexdigest()
                result["size"] = size
            except Exception as e:  # reported by the main thread
                result["error"] = e

        reader = threading.Thread(target=fetch, daemon=True)
        reader.start()
        deadline = time.monotonic() + 120
        witnessed = 0
        while reader.is_alive() and time.monotonic() < deadline:
            peak[0] = max(peak[0], faultlib.rss_kb(pid))
            if witnessed < 3:
                check_witness(proxy.port(1))
                witnessed += 1
            time.sleep(0.05)
        reader.join(1)
        check(not reader.is_alive(), "the 20 MB retrieval did not end in time")
        peak[0] = max(peak[0], faultlib.peak_rss_kb(pid))
        growth_mb = (peak[0] - base) / 1024
        print("20 MB header block: {} bytes delivered, RSS {} kB -> peak {} kB (+{:.1f} MB)".format(
            result.get("size"), base, peak[0], growth_mb))
        check("error" not in result, "retrieval failed: {!r}".format(result.get("error")))
        check(result["digest"] in digests,
              "client got {} bytes that are not the message".format(result["size"]))
        # A message's text is collected up to 16 MB before it is passed on
        # unfiltered, and what the client has not read yet is queued once. A
        # sanitizer build keeps freed memory in quarantine: its figure says
        # nothing.
        if not sanitized_build(args.build_dir):
            check(growth_mb < 40, "RSS grew by {:.1f} MB while relaying 20 MB".format(growth_mb))
        check_witness(proxy.port(1))
        proxy.wait_counters({"MessagesIn": 1 + witnessed + 2})
        proxy.stop()


if __name__ == "__main__":
    peerlib.run_suite("faults-upstream", [
        ("refused", case_refused),
        ("connect_never_completes", case_connect_never_completes),
        ("silent_server", case_silent_server),
        ("server_closes_mid_message", case_server_closes_mid_message),
        ("smtp_server_closes_mid_data", case_smtp_server_closes_mid_data),
        ("endless_header_block", case_endless_header_block),
    ])

#!/usr/bin/env python3
"""IPv6: mail clients reach the proxy over ::1 as over 127.0.0.1 (LocalConnOnly
on), and the proxy reaches a real server that listens on IPv6 only."""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
from peerlib import (CRLF, Dovecot, Pop3Raw, Proxy, ServerEntry, Skip, check,  # noqa: E402
                     check_equal, make_message, run_suite)


def need_ipv6():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
    except OSError:
        raise Skip("no IPv6 loopback here")


class Pop3Over(Pop3Raw):
    """Pop3Raw over a given address family."""

    def __init__(self, host, port, timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.buf = b""
        self.greeting = self.read_line()


def case_client_over_ipv6_is_local(args, ws):
    need_ipv6()
    dovecot = Dovecot(ws, [make_message(1, b"over v6", body=b"hello\n")])
    entry = ServerEntry(mm.POP3, dovecot.port)
    filters = [mm.Filter(mm.POP3, mm.ADD, b"X-Mavo", b"v6")]
    proxy = Proxy(ws, args.build_dir, [entry], filters)  # LocalConnOnly is on
    got = {}
    for host in ("127.0.0.1", "::1"):
        with Pop3Over(host, proxy.port()) as c:
            check(c.greeting.startswith(b"+OK Dovecot"), "{}: {!r}".format(host, c.greeting))
            _, r = c.login(dovecot.user, dovecot.password)
            check(r.startswith(b"+OK"), "{}: login {!r}".format(host, r))
            got[host] = c.multiline(b"RETR 1")
            c.command(b"QUIT")
    check(b"X-Mavo: v6\r\n" in got["::1"], "filtered over IPv6: {!r}".format(got["::1"]))
    check_equal(got["::1"], got["127.0.0.1"], "the same message over either family")
    proxy.wait_counters({"MessagesIn": 2, "ConnectionsCount": 2})


class Ipv6Echo:
    """A server on [::1] only that echoes what it gets, after a greeting."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind(("::1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.peers = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.peers.append(peer[0])
            conn.settimeout(10)
            try:
                conn.sendall(b"+OK v6 only" + CRLF)
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
            except OSError:
                pass
            finally:
                conn.close()

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()


def case_server_reached_over_ipv6(args, ws):
    need_ipv6()
    echo = Ipv6Echo()
    try:
        entries = [ServerEntry(3, echo.port, host=b"::1"),
                   ServerEntry(3, echo.port, host=b"[::1]")]
        proxy = Proxy(ws, args.build_dir, entries)
        payload = bytes(range(256)) * 512
        for entry in entries:
            with socket.create_connection(("127.0.0.1", entry.local_port), timeout=20) as s:
                f = b""
                while CRLF not in f:
                    more = s.recv(100)
                    check(more, "closed before the greeting")
                    f += more
                check_equal(f, b"+OK v6 only" + CRLF, "greeting over IPv6")
                s.sendall(payload)
                back = b""
                while len(back) < len(payload):
                    more = s.recv(65536)
                    if not more:
                        break
                    back += more
                check(back == payload, "relayed byte for byte over IPv6 ({} of {} bytes)"
                      .format(len(back), len(payload)))
        check_equal(echo.peers, ["::1", "::1"], "the proxy's address at the server")
        proxy.wait_counters({"ConnectionsCount": 2})
    finally:
        echo.close()


if __name__ == "__main__":
    run_suite("ipv6", [
        ("client_is_local", case_client_over_ipv6_is_local),
        ("server_over_v6", case_server_reached_over_ipv6),
    ])

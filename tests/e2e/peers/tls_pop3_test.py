#!/usr/bin/env python3
"""POP3 through the proxy to Dovecot over TLS (POP3S and STLS): the mail client
talks plain text to the proxy, the filters work exactly as over plain text,
CAPA loses STLS, and certificates the proxy cannot trust are refused with one
error line."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
import pop3_peers_test as pop3  # noqa: E402
from peerlib import (CRLF, Pop3Raw, Proxy, ServerEntry, check, check_equal,  # noqa: E402
                     long_body, make_message, retrieve_all, run_suite, status_variants)
from tlslib import PLAIN, STARTTLS, TLS, TestPki, TlsDovecot, TlsServerEntry  # noqa: E402


def entries(dovecot, pki, **kw):
    ca = pki.ca.encode()
    return [
        TlsServerEntry(mm.POP3, dovecot.port, PLAIN, host=b"127.0.0.1", **kw),
        TlsServerEntry(mm.POP3, dovecot.tls_port, TLS, ca_file=ca, **kw),
        TlsServerEntry(mm.POP3, dovecot.port, STARTTLS, ca_file=ca, **kw),
    ]


def case_retrieval_over_tls_is_filtered_as_over_plain(args, ws):
    pki = TestPki(ws)
    messages = pop3.mailbox()
    dovecot = TlsDovecot(ws, pki, messages)
    filters = pop3.pop3_filters(ws)
    servers = entries(dovecot, pki)
    proxy = Proxy(ws, args.build_dir, servers, filters)
    direct = retrieve_all(dovecot.port, dovecot.user, dovecot.password, len(messages))
    log = mm.Log()
    got = {}
    for entry, name in zip(servers, ("plain", "tls", "starttls")):
        got[name] = retrieve_all(entry.local_port, dovecot.user, dovecot.password, len(messages))
        for i, (d, p) in enumerate(zip(direct, got[name]), 1):
            expected = mm.filtered(d, filters, mm.POP3, log)
            if p not in status_variants(expected):
                check_equal(p, expected, "{}: message {} through the proxy".format(name, i))
    check_equal(got["tls"], got["plain"], "POP3S retrieval against the plain one")
    check_equal(got["starttls"], got["plain"], "STLS retrieval against the plain one")
    every = direct * 3
    proxy.wait_counters({"MessagesIn": len(every), "BytesIn": sum(map(len, every)),
                         "ConnectionsCount": 3})
    # A clean exit: in a sanitizer build a leak or error makes it non-zero.
    proxy.stop()


def case_capa_loses_stls_and_the_client_cannot_start_tls(args, ws):
    pki = TestPki(ws)
    dovecot = TlsDovecot(ws, pki, [make_message(1, b"one")])
    servers = entries(dovecot, pki)
    proxy = Proxy(ws, args.build_dir, servers)
    with Pop3Raw(dovecot.port) as c:
        direct = c.multiline(b"CAPA")
        greeting = c.greeting
    check(b"\r\nSTLS\r\n" in direct, "Dovecot offers STLS: {!r}".format(direct))
    without = direct.replace(b"\r\nSTLS\r\n", b"\r\n")
    for entry, name in zip(servers, ("plain", "tls", "starttls")):
        with Pop3Raw(entry.local_port) as c:
            # The greeting read before STLS is relayed as the server sent it.
            check_equal(c.greeting, greeting, name + ": greeting")
            check_equal(c.multiline(b"CAPA"), without, name + ": CAPA through the proxy")
            check_equal(c.multiline(b"capa"), without, name + ": capa in small letters")
            # A client that tries anyway is told no by the proxy itself.
            reply = c.command(b"STLS")
            check(reply.startswith(b"-ERR"), name + ": STLS to the proxy: {!r}".format(reply))
            _, r = c.login(dovecot.user, dovecot.password)
            check(r.startswith(b"+OK"), name + ": login after the refused STLS: {!r}".format(r))
            c.command(b"QUIT")


def case_untrusted_servers_are_refused(args, ws):
    pki = TestPki(ws)
    dovecot = TlsDovecot(ws, pki, [make_message(1, b"one")])
    ca = pki.ca.encode()
    cases = [
        # (entry, the error line the client reads instead of a greeting)
        (TlsServerEntry(mm.POP3, dovecot.tls_port, TLS, host=b"127.0.0.1", ca_file=ca),
         b"-ERR Mavo: TLS: host name mismatch \r\n"),
        (TlsServerEntry(mm.POP3, dovecot.port, STARTTLS, host=b"127.0.0.1", ca_file=ca),
         b"-ERR Mavo: TLS: host name mismatch \r\n"),
        (TlsServerEntry(mm.POP3, dovecot.tls_port, TLS),
         b"-ERR Mavo: TLS handshake failed: certificate verify failed (unable to get local "
         b"issuer certificate) \r\n"),
        (TlsServerEntry(mm.POP3, dovecot.tls_port, TLS, ca_file=ca,
                        fingerprint=pki.fingerprint(pki.self_cert).encode()),
         b"-ERR Mavo: TLS: the server certificate does not match the pinned fingerprint \r\n"),
        # A plain server where TLS was configured.
        (TlsServerEntry(mm.POP3, dovecot.port, TLS, ca_file=ca), None),
    ]
    # The pinned fingerprint of the real certificate is accepted under any name.
    pinned = TlsServerEntry(mm.POP3, dovecot.tls_port, TLS, host=b"127.0.0.1",
                            fingerprint=pki.fingerprint(pki.cert).encode())
    proxy = Proxy(ws, args.build_dir, [c[0] for c in cases] + [pinned])
    for entry, expected in cases:
        with Pop3Raw(entry.local_port, timeout=15) as c:
            if expected is None:
                check(c.greeting.startswith(b"-ERR Mavo: TLS handshake failed: "),
                      "plain server on a TLS entry: {!r}".format(c.greeting))
            else:
                check_equal(c.greeting, expected, "error line")
            # Nothing else follows: the connection closes.
            c.sock.settimeout(10)
            check_equal(c.sock.recv(100), b"", "after the error line")
    with Pop3Raw(pinned.local_port) as c:
        check(c.greeting.startswith(b"+OK Dovecot"), "pinned: {!r}".format(c.greeting))
        _, r = c.login(dovecot.user, dovecot.password)
        check(r.startswith(b"+OK"), "pinned login: {!r}".format(r))
        c.command(b"QUIT")
    proxy.wait_counters({"MessagesIn": 0, "ConnectionsCount": len(cases) + 1})


def cpu_seconds(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_retrieval(proxy, port, user, password, count):
    """Wall time, bytes and the proxy's CPU seconds of one session."""
    cpu = cpu_seconds(proxy.proc.pid)
    started = time.monotonic()
    got = retrieve_all(port, user, password, count)
    return (time.monotonic() - started, sum(map(len, got)),
            cpu_seconds(proxy.proc.pid) - cpu)


def case_tls_costs_little_more_than_plain(args, ws):
    """Throughput of retrieving large messages over TLS against plain, same run.
    Printed for the record; the check only catches a gross slowdown, since a
    shared machine makes small differences noise."""
    pki = TestPki(ws)
    messages = [make_message(i, b"big", body=long_body(4 * 1024 * 1024)) for i in range(1, 4)]
    dovecot = TlsDovecot(ws, pki, messages)
    plain = ServerEntry(mm.POP3, dovecot.port)
    tls = TlsServerEntry(mm.POP3, dovecot.tls_port, TLS, ca_file=pki.ca.encode())
    relay_plain = ServerEntry(3, dovecot.port)
    relay_tls = TlsServerEntry(3, dovecot.tls_port, TLS, ca_file=pki.ca.encode())
    proxy = Proxy(ws, args.build_dir, [plain, tls, relay_plain, relay_tls],
                  [mm.Filter(mm.POP3, mm.ADD, b"X-Mavo", b"seen")])
    rounds = {"pop3": (plain, tls), "relay": (relay_plain, relay_tls)}
    for kind, (p, t) in rounds.items():
        best = {}
        cpu = {}
        for _ in range(3):
            for name, entry in (("plain", p), ("tls", t)):
                took, size, used = timed_retrieval(proxy, entry.local_port, dovecot.user,
                                                   dovecot.password, len(messages))
                best[name] = min(best.get(name, took), took)
                cpu[name] = cpu.get(name, 0) + used
        ratio = best["plain"] / best["tls"]
        print("  {}: plain {:.1f} MB/s, TLS {:.1f} MB/s, ratio {:.2f}; proxy CPU per GB: "
              "plain {:.2f} s, TLS {:.2f} s".format(
                  kind, size / best["plain"] / 1e6, size / best["tls"] / 1e6, ratio,
                  cpu["plain"] / (3 * size / 1e9), cpu["tls"] / (3 * size / 1e9)), flush=True)
        check(ratio > 0.4, "{} over TLS is {:.2f} of plain".format(kind, ratio))


if __name__ == "__main__":
    run_suite("tls_pop3", [
        ("filtered_as_plain",
         case_retrieval_over_tls_is_filtered_as_over_plain),
        ("capa_without_stls",
         case_capa_loses_stls_and_the_client_cannot_start_tls),
        ("untrusted_refused", case_untrusted_servers_are_refused),
        ("throughput", case_tls_costs_little_more_than_plain),
    ])

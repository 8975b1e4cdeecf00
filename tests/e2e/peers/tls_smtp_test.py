#!/usr/bin/env python3
"""SMTP through the proxy to a TLS SMTP server (implicit TLS and STARTTLS), and
real clients (curl, fetchmail) through the proxy to TLS servers. The client
talks plain text to the proxy; the EHLO reply loses STARTTLS, CHUNKING and
BINARYMIME and nothing else; messages are filtered exactly as over plain."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clients_test as clients  # noqa: E402
import mailmodel as mm  # noqa: E402
from peerlib import (CRLF, Proxy, SmtpRaw, check, check_equal, data_bytes,  # noqa: E402
                     make_message, run_suite)
from tlslib import (PLAIN, STARTTLS, TLS, TestPki, TlsDovecot, TlsServerEntry,  # noqa: E402
                    TlsSmtpSink, ehlo_reply)

FILTERS = [mm.Filter(mm.SMTP, mm.ADD, b"X-Sent-Via", b"mavo"),
           mm.Filter(mm.SMTP, mm.DELETE, b"X-Spam-Level")]


def expected_ehlo(tls_active):
    """The server's EHLO reply as the client must see it through the proxy."""
    lines = ehlo_reply(tls_active).split(CRLF)[:-1]
    kept = [l for l in lines[1:] if l[4:].split(b" ")[0] not in (b"STARTTLS", b"CHUNKING",
                                                                   b"BINARYMIME")]
    out = [lines[0]] + kept
    return CRLF.join(l[:3] + (b" " if i == len(out) - 1 else b"-") + l[4:]
                     for i, l in enumerate(out))


def case_submission_over_tls_is_filtered(args, ws):
    pki = TestPki(ws)
    with TlsSmtpSink(pki) as sink:
        ca = pki.ca.encode()
        servers = [TlsServerEntry(mm.SMTP, sink.port, PLAIN),
                   TlsServerEntry(mm.SMTP, sink.tls_port, TLS, ca_file=ca),
                   TlsServerEntry(mm.SMTP, sink.port, STARTTLS, ca_file=ca)]
        proxy = Proxy(ws, args.build_dir, servers, FILTERS)
        message = make_message(7, b"over TLS", [b"X-Spam-Level: ***"],
                               body=b"line\r\n.dot line\r\n").replace(b"\n", CRLF)
        for entry, tls_active in zip(servers, (False, True, True)):
            with SmtpRaw(entry.local_port) as c:
                check_equal(c.greeting, b"220 sink.example.org ESMTP ready", "greeting")
                check_equal(c.command(b"EHLO client.example"), expected_ehlo(tls_active),
                            "EHLO reply through the proxy")
                # A client that asks anyway is refused by the proxy itself.
                r = c.command(b"STARTTLS")
                check(r.startswith(b"454"), "STARTTLS to the proxy: {!r}".format(r))
                r = c.submit(b"alice@example.net", b"bob@example.org", message)
                check(r.startswith(b"250"), "submission: {!r}".format(r))
                check(c.command(b"QUIT").startswith(b"221"), "QUIT")
        got = sink.wait_messages(3)
        expected = data_bytes(mm.filtered(message, FILTERS, mm.SMTP))
        for (tls_active, data), want_tls in zip(got, (False, True, True)):
            check_equal(tls_active, want_tls, "message arrived over TLS")
            check_equal(data, expected, "stored message")
        commands = [c for t, c in sink.commands]
        check(b"STARTTLS" in commands, "the proxy negotiated STARTTLS")
        # The client's own EHLO reached the STARTTLS server only over TLS.
        client_ehlos = [t for t, c in sink.commands if c == b"EHLO client.example"]
        check_equal(client_ehlos, [False, True, True], "client EHLO over TLS")
        check(not any(c.startswith(b"BDAT") for c in commands), "no BDAT reached the server")
        proxy.wait_counters({"MessagesOut": 3, "ConnectionsCount": 3})
        # A clean exit: in a sanitizer build a leak or error makes it non-zero.
        proxy.stop()


def case_untrusted_smtp_servers_are_refused(args, ws):
    pki = TestPki(ws)
    with TlsSmtpSink(pki) as sink, TlsSmtpSink(pki, self_signed=True) as selfsigned:
        ca = pki.ca.encode()
        cases = [
            (TlsServerEntry(mm.SMTP, sink.tls_port, TLS, host=b"127.0.0.1", ca_file=ca),
             b"421 Mavo: TLS: host name mismatch"),
            (TlsServerEntry(mm.SMTP, sink.port, STARTTLS),
             b"421 Mavo: TLS handshake failed: certificate verify failed (unable to get local "
             b"issuer certificate)"),
            (TlsServerEntry(mm.SMTP, selfsigned.tls_port, TLS, ca_file=ca),
             b"421 Mavo: TLS handshake failed: certificate verify failed (self-signed "
             b"certificate)"),
        ]
        pinned = TlsServerEntry(mm.SMTP, selfsigned.port, STARTTLS, host=b"127.0.0.1",
                                fingerprint=pki.fingerprint(pki.self_cert).encode())
        proxy = Proxy(ws, args.build_dir, [c[0] for c in cases] + [pinned])
        for entry, expected in cases:
            with SmtpRaw(entry.local_port, timeout=15) as c:
                check_equal(c.greeting, expected, "error line")
                c.sock.settimeout(10)
                check_equal(c.sock.recv(100), b"", "after the error line")
        with SmtpRaw(pinned.local_port) as c:
            check(c.greeting.startswith(b"220 sink"), "pinned: {!r}".format(c.greeting))
            c.command(b"EHLO x")
            check(c.submit(b"a@example.net", b"b@example.org", b"Subject: pin\r\n\r\nx\r\n")
                  .startswith(b"250"), "submission to the pinned server")
        check_equal(len(selfsigned.wait_messages(1)), 1, "messages at the pinned server")
        check_equal(len(sink.messages), 0, "messages at the refused server")
        proxy.wait_counters({"MessagesOut": 1, "ConnectionsCount": 4})


def case_curl_smtp_through_a_starttls_entry(args, ws):
    pki = TestPki(ws)
    with TlsSmtpSink(pki) as sink:
        entry = TlsServerEntry(mm.SMTP, sink.port, STARTTLS, ca_file=pki.ca.encode())
        proxy = Proxy(ws, args.build_dir, [entry], FILTERS)
        message = clients.mailbox()[0]
        path = ws.path("message.eml")
        with open(path, "wb") as f:
            f.write(message)
        clients.curl_smtp(ws, entry.local_port, path)
        tls_active, data = sink.wait_messages(1)[0]
        check(tls_active, "the message went over TLS")
        check_equal(data, data_bytes(mm.filtered(message.replace(b"\n", CRLF), FILTERS, mm.SMTP)),
                    "stored message")
        proxy.wait_counters({"MessagesOut": 1})


def case_curl_and_fetchmail_pop3_through_tls_entries(args, ws):
    pki = TestPki(ws)
    messages = clients.mailbox()
    dovecot = TlsDovecot(ws, pki, messages)
    filters = clients.pop3_filters()
    ca = pki.ca.encode()
    tls = TlsServerEntry(mm.POP3, dovecot.tls_port, TLS, ca_file=ca)
    starttls = TlsServerEntry(mm.POP3, dovecot.port, STARTTLS, ca_file=ca)
    plain = TlsServerEntry(mm.POP3, dovecot.port, PLAIN, host=b"127.0.0.1")
    proxy = Proxy(ws, args.build_dir, [tls, starttls, plain], filters)
    user, password = dovecot.user.decode(), dovecot.password.decode()
    for n in range(1, len(messages) + 1):
        direct = clients.curl_pop3(dovecot.port, user, password, n)
        for entry in (tls, starttls):
            check_equal(clients.curl_pop3(entry.local_port, user, password, n),
                        mm.filtered(direct, filters, mm.POP3), "curl pop3 message {}".format(n))
    for tag, entry in (("tls", tls), ("plain", plain)):
        fetched = fetchmail_plain(ws, tag, entry.local_port, user, password)
        check_equal(len(fetched), len(messages), "fetchmail through the {} entry".format(tag))
        for text in messages:
            check(clients.lf_filtered(text, filters, mm.POP3) in fetched,
                  "fetchmail {}: message {!r} filtered".format(tag, clients.message_id(text)))


def fetchmail_plain(ws, tag, port, user, password):
    """fetchmail told to talk plain text (to the proxy on loopback): fetchmail 6.4
    otherwise sends STLS even when CAPA does not offer it, and gives up when the
    proxy refuses."""
    clients.need("fetchmail")
    home = ws.path("fetchmail-" + tag)
    out = os.path.join(home, "delivered")
    os.makedirs(out)
    rc = os.path.join(home, ".fetchmailrc")
    with open(rc, "w") as f:
        f.write("set no syslog\nset no bouncemail\n"
                "poll 127.0.0.1 service {port} protocol pop3 auth password timeout 30\n"
                "  user \"{user}\" password \"{password}\" is \"{user}\" here\n"
                "  keep fetchall no rewrite sslproto ''\n"
                "  mda \"/bin/sh -c 'cat > {out}/msg.$$$$'\"\n".format(
                    port=port, user=user, password=password, out=out))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
    code, stdout, stderr = clients.run(["fetchmail", "--nodetach", "--invisible", "-f", rc, "-v"],
                                       env)
    output = (stdout + stderr).decode("utf-8", "replace")
    check_equal(code, 0, "fetchmail exit status ({}); output:\n{}".format(tag, output[-3000:]))
    texts = []
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            texts.append(f.read())
    return texts


if __name__ == "__main__":
    run_suite("tls_smtp", [
        ("submission_filtered", case_submission_over_tls_is_filtered),
        ("untrusted_refused", case_untrusted_smtp_servers_are_refused),
        ("curl_smtp", case_curl_smtp_through_a_starttls_entry),
        # Short: Dovecot's socket paths live under the case's folder.
        ("pop3_clients", case_curl_and_fetchmail_pop3_through_tls_entries),
    ])

#!/usr/bin/env python3
"""IMAP through the proxy against Dovecot, with python's imaplib and curl: every
fetched message and header section is filtered as the POP3 path filters the same
message, bodies byte-exact, flags and UIDs intact, counters exact; the proxy
signs in with stored credentials and keeps TLS to the server its own."""

import imaplib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
import pop3_peers_test as pop3  # noqa: E402
from peerlib import (CRLF, Dovecot, Proxy, ServerEntry, Skip, check, check_equal,  # noqa: E402
                     make_message, retrieve_all, run_suite)
from tlslib import PLAIN, STARTTLS, TLS, TestPki, TlsDovecot, TlsServerEntry  # noqa: E402

IMAP = 4
FIELDS = [b"SUBJECT", b"X-TAG", b"X-MAVO-ADDED", b"X-SPAM-FLAG", b"X-PRIORITY"]


def pop3_text(raw):
    """A RETR reply as the message text: without its status line, end line and
    dot-stuffing."""
    lines = raw.split(CRLF)[1:-2]
    return b"".join((l[1:] if l.startswith(b".") else l) + CRLF for l in lines)


def header_block(text):
    at = text.find(b"\r\n\r\n")
    return text if at < 0 else text[:at + 4]


def fields_of(header, names):
    """The fields of a header block named in `names` (any case), and its blank line."""
    out = []
    keep = False
    for line in header.split(CRLF)[:-2]:
        if line[:1] not in (b" ", b"\t"):
            keep = line.split(b":", 1)[0].strip().upper() in names
        if keep:
            out.append(line + CRLF)
    return b"".join(out) + CRLF


def fetch_all(port, user, password, items):
    """{uid: (flags, [literals])} of every message in INBOX, fetched in one command."""
    with imaplib.IMAP4("127.0.0.1", port, timeout=60) as c:
        c.login(user.decode(), password.decode())
        typ, _ = c.select("INBOX")
        check(typ == "OK", "SELECT INBOX failed")
        typ, data = c.fetch("1:*", "(UID FLAGS " + items + ")")
        check(typ == "OK", "FETCH {} failed: {!r}".format(items, data[:2]))
        c.logout()
    out = {}
    current = None
    for part in data:
        line = part[0] if isinstance(part, tuple) else part
        uid = re.search(rb"UID (\d+)", line)
        if uid:
            flags = re.search(rb"FLAGS \(([^)]*)\)", line)
            # \Recent goes to the first session that sees a message only.
            kept = flags.group(1).replace(b"\\Recent", b"").strip() if flags else None
            current = out.setdefault(int(uid.group(1)), (kept, []))
        if isinstance(part, tuple):
            current[1].append(part[1])
    return out


def case_fetched_mail_is_filtered_as_pop3_filters_it(args, ws):
    messages = pop3.mailbox()
    dovecot = Dovecot(ws, messages, imap=True)
    filters = pop3.pop3_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port),
                                       ServerEntry(IMAP, dovecot.imap_port)], filters)
    user, password = dovecot.user, dovecot.password
    direct = fetch_all(dovecot.imap_port, user, password, "BODY.PEEK[]")
    proxied = fetch_all(proxy.port(1), user, password, "BODY.PEEK[]")
    pop3_raw = retrieve_all(proxy.port(0), user, password, len(messages))
    by_pop3 = [pop3_text(r) for r in pop3_raw]
    check_equal(sorted(proxied), sorted(direct), "UIDs through the proxy")
    for n, uid in enumerate(sorted(direct)):
        flags, [raw] = direct[uid]
        check_equal(proxied[uid][0], flags, "flags of UID {}".format(uid))
        got = proxied[uid][1][0]
        check_equal(got, by_pop3[n], "UID {} against the same message fetched by POP3".format(uid))
        check_equal(got, mm.filtered(raw, filters, mm.POP3), "UID {} against the model".format(uid))
        # The body is the server's, byte for byte.
        check_equal(got[len(header_block(got)):], raw[len(header_block(raw)):], "body")
    # Header sections agree with the header block of the whole message.
    names = " ".join(f.decode() for f in FIELDS)
    sections = fetch_all(proxy.port(1), user, password,
                         "BODY.PEEK[HEADER] BODY.PEEK[HEADER.FIELDS ({})] RFC822.HEADER"
                         .format(names))
    for uid, (_, [header, fields, rfc822_header]) in sections.items():
        whole = header_block(proxied[uid][1][0])
        check_equal(header, whole, "BODY[HEADER] of UID {}".format(uid))
        check_equal(rfc822_header, whole, "RFC822.HEADER of UID {}".format(uid))
        check_equal(fields, fields_of(whole, FIELDS), "HEADER.FIELDS of UID {}".format(uid))
    # RFC822 is a whole message as well, and counted as one.
    rfc822 = fetch_all(proxy.port(1), user, password, "RFC822")
    for uid in direct:
        check_equal(rfc822[uid][1][0], proxied[uid][1][0], "RFC822 of UID {}".format(uid))
    # Partial fetches go on unchanged.
    first = min(direct)
    partial = fetch_all(proxy.port(1), user, password, "BODY.PEEK[]<0.100>")
    check_equal(partial[first][1][0], direct[first][1][0][:100], "a partial fetch")

    pop3_direct = retrieve_all(dovecot.port, user, password, len(messages))
    bytes_in = sum(map(len, pop3_direct)) + 2 * sum(len(direct[u][1][0]) for u in direct)
    seen = sum(map(len, pop3_raw)) + sum(len(proxied[u][1][0]) + len(rfc822[u][1][0])
                                         for u in direct)
    proxy.wait_counters({
        "MessagesIn": 3 * len(messages),
        "BytesIn": bytes_in,
        "CutData": bytes_in - seen,
        "MessagesOut": 0,
        "ConnectionsCount": 5,
    })
    proxy.stop()


def case_curl_fetches_filtered_mail(args, ws):
    curl = shutil.which("curl")
    if curl is None:
        raise Skip("curl is not installed")
    messages = pop3.mailbox()[:2]
    dovecot = Dovecot(ws, messages, imap=True)
    filters = pop3.pop3_filters(ws)
    plain = ServerEntry(IMAP, dovecot.imap_port)
    stored = ServerEntry(IMAP, dovecot.imap_port, b"stored", dovecot.user, dovecot.password)
    proxy = Proxy(ws, args.build_dir, [plain, stored], filters)
    direct = fetch_all(dovecot.imap_port, dovecot.user, dovecot.password, "BODY.PEEK[]")
    for entry, login in ((plain, dovecot.user + b":" + dovecot.password),
                         (stored, b"mallory:not-the-password")):
        for uid in sorted(direct):
            url = "imap://127.0.0.1:{}/INBOX/;UID={}".format(entry.local_port, uid)
            got = subprocess.run([curl, "-sS", "--max-time", "30", "-u", login.decode(), url],
                                 capture_output=True, timeout=60)
            check(got.returncode == 0, "curl {}: {!r}".format(url, got.stderr))
            check_equal(got.stdout, mm.filtered(direct[uid][1][0], filters, mm.POP3),
                        "curl UID {} through {}".format(uid, entry.name or b"plain"))
    with open(os.path.join(ws.path("dovecot"), "dovecot.log"), "rb") as f:
        log = f.read()
    check(b"user=<mallory>" not in log, "the client's user name reached the server")
    sizes = sum(len(direct[u][1][0]) for u in direct)
    proxy.wait_counters({"MessagesIn": 2 * len(direct), "BytesIn": 2 * sizes,
                         "ConnectionsCount": 2 * len(direct)})


def case_capabilities_and_tls_stay_with_the_proxy(args, ws):
    """Plain, TLS from the first byte and STARTTLS to Dovecot give the same
    filtered mail; the client sees no STARTTLS, and is told no when it asks."""
    pki = TestPki(ws)
    messages = [make_message(1, b"one", [b"X-Spam-Flag: YES"], body=b"first\n"),
                make_message(2, b"two", body=b"second\n")]
    dovecot = TlsDovecot(ws, pki, messages, imap=True)
    filters = pop3.pop3_filters(ws)
    ca = pki.ca.encode()
    servers = [TlsServerEntry(IMAP, dovecot.imap_port, PLAIN, host=b"127.0.0.1"),
               TlsServerEntry(IMAP, dovecot.imaps_port, TLS, ca_file=ca),
               TlsServerEntry(IMAP, dovecot.imap_port, STARTTLS, ca_file=ca)]
    proxy = Proxy(ws, args.build_dir, servers, filters)
    with imaplib.IMAP4("127.0.0.1", dovecot.imap_port, timeout=30) as c:
        check("STARTTLS" in c.capabilities, "Dovecot offers STARTTLS: {}".format(c.capabilities))
    got = {}
    for entry, name in zip(servers, ("plain", "tls", "starttls")):
        with imaplib.IMAP4("127.0.0.1", entry.local_port, timeout=30) as c:
            check("STARTTLS" not in c.capabilities and
                  not any(cap.startswith("COMPRESS") for cap in c.capabilities),
                  "{}: capabilities through the proxy: {}".format(name, c.capabilities))
            typ, data = c._simple_command("STARTTLS")
            check(typ == "NO", "{}: STARTTLS to the proxy: {} {!r}".format(name, typ, data))
            c.login(dovecot.user.decode(), dovecot.password.decode())
            typ, data = c.capability()
            check(b"STARTTLS" not in data[0], "{}: CAPABILITY: {!r}".format(name, data))
            c.logout()
        got[name] = fetch_all(entry.local_port, dovecot.user, dovecot.password, "BODY.PEEK[]")
    direct = fetch_all(dovecot.imap_port, dovecot.user, dovecot.password, "BODY.PEEK[]")
    for uid in direct:
        check_equal(got["plain"][uid][1][0], mm.filtered(direct[uid][1][0], filters, mm.POP3),
                    "UID {} through the plain entry".format(uid))
    check_equal(got["tls"], got["plain"], "IMAPS fetches against the plain ones")
    check_equal(got["starttls"], got["plain"], "STARTTLS fetches against the plain ones")
    proxy.wait_counters({"MessagesIn": 3 * len(messages)})
    proxy.stop()


if __name__ == "__main__":
    run_suite("imap", [
        # Short names: Dovecot's sockets live in the case's folder.
        ("filtered_as_pop3", case_fetched_mail_is_filtered_as_pop3_filters_it),
        ("curl", case_curl_fetches_filtered_mail),
        ("tls_and_capabilities", case_capabilities_and_tls_stay_with_the_proxy),
    ])

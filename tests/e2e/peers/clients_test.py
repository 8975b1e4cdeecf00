#!/usr/bin/env python3
"""Real mail clients through the proxy: fetchmail, curl (POP3 and SMTP) and swaks.

Each client first talks to the real server directly; what it got (or what the
server stored) is the baseline, so the client's own habits (line ends, the end
of the data, dot-stuffing) drop out, and what it gets through the proxy must be
that baseline with exactly the filters' changes.
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
from peerlib import (CRLF, Dovecot, Proxy, ServerEntry, Skip, SmtpSink,  # noqa: E402
                     check, check_equal, check_lines_kept, make_message, run_suite, sink_form)

CLIENT_TIMEOUT = 60
IMAP = 4


def need(program):
    path = shutil.which(program)
    if not path:
        raise Skip(program + " is not installed")
    return path


def run(argv, env=None):
    p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=CLIENT_TIMEOUT)
    return p.returncode, p.stdout, p.stderr


def mailbox():
    return [
        make_message(21, b"#X-Tag: weekly# status", [
            b"X-Spam-Level: **", b"X-Priority: 1", b"X-Old-Name: kept value", b"X-Empty: ",
        ], body=b"Body line\n.starts with a dot\n\nlast line\n"),
        make_message(22, b"\xe9t\xe9 8-bit", [b"X-8bit: \xc3\xa9\x87"], body=b"x\n", folded=True),
        make_message(23, b"no body", [b"X-Priority: 2"]),
    ]


def pop3_filters():
    return [
        mm.Filter(mm.POP3, mm.ADD, b"X-Mavo", b"checked"),
        mm.Filter(mm.POP3, mm.SET, b"X-Priority", b"3"),
        mm.Filter(mm.POP3, mm.DELETE, b"x-spam", flags=mm.SUBSTRING | mm.IGNORE_CASE),
        mm.Filter(mm.POP3, mm.RENAME, b"X-Old-Name", b"X-New-Name"),
        mm.Filter(mm.POP3, mm.EXTRACT, b"Subject", b"X-Tag:", marker=b"#", cut=True),
    ]


def smtp_filters():
    return [
        mm.Filter(mm.SMTP, mm.ADD, b"X-Sent-Via", b"mavo"),
        mm.Filter(mm.SMTP, mm.DELETE, b"X-Spam-Level"),
        mm.Filter(mm.SMTP, mm.SET, b"X-Priority", b"5"),
        mm.Filter(mm.SMTP, mm.COMMAND, b"EHLO", b"rewritten.example"),
    ]


def lf_filtered(lf_text, filters, protocol):
    """A message in LF form as it should look after the proxy filtered it."""
    return mm.filtered(lf_text.replace(b"\n", CRLF), filters, protocol).replace(CRLF, b"\n")


def message_id(text):
    for line in text.split(b"\n"):
        if line.startswith(b"Message-ID: "):
            return line
    return None


# --- fetchmail ------------------------------------------------------------------

def fetchmail(ws, tag, port, user, password, protocol="pop3"):
    """Fetches every message with fetchmail; returns the delivered texts by Message-ID."""
    need("fetchmail")
    home = ws.path("fetchmail-" + tag)
    out = os.path.join(home, "delivered")
    os.makedirs(out)
    rc = os.path.join(home, ".fetchmailrc")
    with open(rc, "w") as f:
        f.write("set no syslog\nset no bouncemail\n"
                "poll 127.0.0.1 service {port} protocol {protocol} auth password timeout 30\n"
                "  user \"{user}\" password \"{password}\" is \"{user}\" here\n"
                "  keep fetchall no rewrite sslproto ''\n"
                "  mda \"/bin/sh -c 'cat > {out}/msg.$$$$'\"\n".format(
                    port=port, protocol=protocol, user=user, password=password, out=out))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
    code, stdout, stderr = run(["fetchmail", "--nodetach", "--invisible", "-f", rc, "-v"], env)
    check_equal(code, 0, "fetchmail exit status ({}); output:\n{}".format(
        tag, (stdout + stderr).decode("utf-8", "replace")[-3000:]))
    got = {}
    for name in os.listdir(out):
        with open(os.path.join(out, name), "rb") as f:
            text = f.read()
        got[message_id(text)] = text
    return got


def case_fetchmail(args, ws):
    messages = mailbox()
    dovecot = Dovecot(ws, messages)
    filters = pop3_filters()
    # The client's login is replaced by the stored one on the way.
    entry = ServerEntry(mm.POP3, dovecot.port, b"dovecot", dovecot.user, dovecot.password)
    proxy = Proxy(ws, args.build_dir, [entry], filters)
    user, password = dovecot.user.decode(), dovecot.password.decode()
    direct = fetchmail(ws, "direct", dovecot.port, user, password)
    check_equal(sorted(direct.values()), sorted(messages), "fetchmail's direct delivery")
    proxied = fetchmail(ws, "proxied", proxy.port(), "someone", "whatever")
    check_equal(sorted(proxied), sorted(direct), "messages fetchmail delivered through the proxy")
    for key, text in direct.items():
        check_equal(proxied[key], lf_filtered(text, filters, mm.POP3), "fetched {!r}".format(key))
    proxy.wait_counters({"MessagesIn": len(messages), "ConnectionsCount": 1})


def case_fetchmail_imap(args, ws):
    messages = mailbox()
    dovecot = Dovecot(ws, messages, imap=True)
    filters = pop3_filters()
    entry = ServerEntry(IMAP, dovecot.imap_port, b"dovecot", dovecot.user, dovecot.password)
    proxy = Proxy(ws, args.build_dir, [entry], filters)
    user, password = dovecot.user.decode(), dovecot.password.decode()
    direct = fetchmail(ws, "direct", dovecot.imap_port, user, password, "imap")
    check_equal(sorted(direct.values()), sorted(messages), "fetchmail's direct delivery")
    proxied = fetchmail(ws, "proxied", proxy.port(), "someone", "whatever", "imap")
    check_equal(sorted(proxied), sorted(direct), "messages fetchmail delivered through the proxy")
    for key, text in direct.items():
        check_equal(proxied[key], lf_filtered(text, filters, mm.POP3), "fetched {!r}".format(key))
    # fetchmail takes each message's header and text apart: one message each.
    proxy.wait_counters({"MessagesIn": len(messages),
                         "BytesIn": sum(len(m.replace(b"\n", CRLF)) for m in messages),
                         "ConnectionsCount": 1})


# --- curl -------------------------------------------------------------------------

def curl_pop3(port, user, password, number):
    code, out, err = run([need("curl"), "-sS", "--max-time", "30", "-u",
                          "{}:{}".format(user, password),
                          "pop3://127.0.0.1:{}/{}".format(port, number)])
    check_equal(code, 0, "curl pop3 exit status: " + err.decode("utf-8", "replace"))
    return out


def case_curl_sasl_login_gets_the_stored_one(args, ws):
    """curl logs in with AUTH PLAIN where the server offers it: with a stored login
    the proxy takes that too, so the server never sees the client's name."""
    messages = mailbox()[:1]
    dovecot = Dovecot(ws, messages)
    stored = ServerEntry(mm.POP3, dovecot.port, b"stored", dovecot.user, dovecot.password)
    proxy = Proxy(ws, args.build_dir, [stored], [])
    code, out, err = run([need("curl"), "-sS", "--max-time", "30", "-u", "mallory:not-it",
                          "--login-options", "AUTH=PLAIN",
                          "pop3://127.0.0.1:{}/1".format(proxy.port())])
    check_equal(code, 0, "curl exit status: " + err.decode("utf-8", "replace"))
    check(b"Subject:" in out, "no message fetched: {!r}".format(out[:200]))
    with open(os.path.join(ws.path("dovecot"), "dovecot.log"), "rb") as f:
        log = f.read()
    check(b"mallory" not in log, "the client's user name reached the server")


def case_curl_pop3(args, ws):
    messages = mailbox()
    dovecot = Dovecot(ws, messages)
    filters = pop3_filters()
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port)], filters)
    user, password = dovecot.user.decode(), dovecot.password.decode()
    for n in range(1, len(messages) + 1):
        direct = curl_pop3(dovecot.port, user, password, n)
        proxied = curl_pop3(proxy.port(), user, password, n)
        # curl keeps the server's CR LF line ends.
        check_equal(proxied, mm.filtered(direct, filters, mm.POP3), "curl pop3 message {}".format(n))
    proxy.wait_counters({"MessagesIn": len(messages), "ConnectionsCount": len(messages)})


def curl_smtp(ws, port, path, crlf=True):
    code, out, err = run([need("curl"), "-sS", "--max-time", "30"] + (["--crlf"] if crlf else []) + [
                          "smtp://127.0.0.1:{}/client.example".format(port),
                          "--mail-from", "alice@example.net", "--mail-rcpt", "bob@example.org",
                          "--upload-file", path])
    check_equal(code, 0, "curl smtp exit status: " + err.decode("utf-8", "replace"))


def swaks(ws, port, path):
    code, out, err = run([need("swaks"), "--server", "127.0.0.1", "--port", str(port),
                          "--from", "alice@example.net", "--to", "bob@example.org",
                          "--helo", "client.example", "--data", "@" + path, "--timeout", "30"])
    check_equal(code, 0, "swaks exit status: " + (out + err).decode("utf-8", "replace")[-2000:])


def smtp_client_case(args, ws, send):
    messages = mailbox()
    direct_sink = SmtpSink(ws)
    proxy_sink = SmtpSink(ws)
    filters = smtp_filters()
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, proxy_sink.port)], filters)
    paths = []
    for i, text in enumerate(messages):
        paths.append(ws.path("message{}.eml".format(i)))
        with open(paths[-1], "wb") as f:
            f.write(text)
    for path in paths:
        send(ws, direct_sink.port, path)
        send(ws, proxy.port(), path)
    direct = {message_id(m.text): m for m in direct_sink.wait_messages(len(messages))}
    proxied = {message_id(m.text): m for m in proxy_sink.wait_messages(len(messages))}
    check_equal(sorted(proxied), sorted(direct), "messages the sink got through the proxy")
    for key, d in direct.items():
        check_equal(d.record(b"X-Helo-Args"), b"client.example", "EHLO argument sent directly")
        check_equal(proxied[key].record(b"X-Helo-Args"), b"rewritten.example",
                    "EHLO argument through the proxy")
        expected = sink_form(mm.filtered(d.text.replace(b"\n", CRLF), filters, mm.SMTP))
        check_equal(proxied[key].text, expected, "stored {!r}".format(key))
    proxy.wait_counters({"MessagesOut": len(messages), "ConnectionsCount": len(messages)})


def case_curl_smtp(args, ws):
    smtp_client_case(args, ws, curl_smtp)


def case_swaks(args, ws):
    smtp_client_case(args, ws, swaks)


def case_curl_smtp_bare_line_feeds(args, ws):
    """Without --crlf curl sends the file's bare LF line ends. A bare LF ends a
    header line for the proxy as it does for the server, so such a message is
    filtered like any other (its header block leaves with CR LF line ends), and
    every line of its body arrives."""
    sink = SmtpSink(ws)
    filters = smtp_filters()
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)], filters)
    message = mailbox()[0]
    path = ws.path("bare.eml")
    with open(path, "wb") as f:
        f.write(message)
    curl_smtp(ws, proxy.port(), path, crlf=False)
    stored = sink.wait_messages(1)[0].text.split(b"\n")
    check_lines_kept(stored, lf_filtered(message, filters, mm.SMTP).split(b"\n"), [])
    proxy.wait_counters({"MessagesOut": 1, "ConnectionsCount": 1})


if __name__ == "__main__":
    run_suite("clients", [
        ("fetchmail", case_fetchmail),
        ("fetchmail_imap", case_fetchmail_imap),
        ("curl_pop3", case_curl_pop3),
        ("curl_sasl_login_gets_the_stored_one", case_curl_sasl_login_gets_the_stored_one),
        ("curl_smtp", case_curl_smtp),
        ("swaks", case_swaks),
        ("curl_smtp_bare_line_feeds", case_curl_smtp_bare_line_feeds),
    ])

#!/usr/bin/env python3
"""POP3 through the proxy against Dovecot: filtered retrieval, counters, login rewrite."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
from peerlib import (CRLF, Dovecot, Pop3Raw, Proxy, ServerEntry, check, check_equal,  # noqa: E402
                     check_lines_kept, long_body, make_message, pop3_wire, retrieve_all,
                     run_suite, status_variants)

BIG_BODY = long_body(5 * 1024 * 1024)


def mailbox():
    """The test mailbox: (Message-ID number, Maildir text)."""
    return [
        make_message(1, b"#X-Tag: urgent# Meeting", [
            b"X-Spam-Flag: YES",
            b"X-Priority: 1",
            b"X-SPAM-Level: ***",
            b"X-Spam-Keep-Score: 5",
            b"X-Old-Name: renamed value",
            b"X-From-File: original",
            b"X-Empty: ",
            b"Received: from second.example.org by relay.example.org; Mon, 2 Jan 2023",
        ], body=b"Hello Alice,\n\nsee you at ten.\n.\n..two dots\n-- \nSender\n"),
        make_message(2, b"caf\xe9 \xff\xfe 8-bit subject", [
            b"X-8bit: \xc3\xa9t\xc3\xa9 \x80\x87\x9f",
            b"X-Priority: 5",
            b"X-Old-Name: first",
            b"X-Old-Name: second",
        ], body=b"short body\n", folded=True),
        make_message(3, b"the big one #X-Tag: only-one-marker", [b"X-Spam-Score: 9.9"],
                     body=BIG_BODY),
        make_message(4, b"no body at all", [b"X-Priority: 2"]),
    ]


# Filters covering every kind, with a disabled one, one of the other protocol
# and one of an unknown kind that must do nothing.
def pop3_filters(ws):
    value_file = ws.path("value.txt")
    with open(value_file, "wb") as f:
        f.write(b"from the file\r\n")
    return [
        mm.Filter(mm.POP3, mm.ADD, b"X-Mavo-Added", b"yes"),
        mm.Filter(mm.POP3, mm.SET, b"X-Priority", b"3", flags=mm.LOG,
                  logfile=ws.path("priority.log").encode()),
        mm.Filter(mm.POP3, mm.RENAME, b"X-Old-Name", b"X-New-Name"),
        mm.Filter(mm.POP3, mm.DELETE, b"x-spam", flags=mm.SUBSTRING | mm.IGNORE_CASE | mm.LOG,
                  logfile=ws.path("spam.log").encode()),
        mm.Filter(mm.POP3, mm.KEEP, b"^X-Spam-Keep", flags=mm.SUBSTRING | mm.IGNORE_CASE),
        mm.Filter(mm.POP3, mm.EXTRACT, b"Subject", b"X-Tag:", marker=b"#", cut=True),
        mm.Filter(mm.POP3, mm.DELETE, b"Subject", flags=mm.DISABLED),
        mm.Filter(mm.SMTP, mm.ADD, b"X-Outgoing-Only", b"no"),
        mm.Filter(mm.POP3, 9, b"X-Priority", b"9"),
        mm.Filter(mm.POP3, mm.SET, b"X-From-File", ws.path("value.txt").encode(),
                  flags=mm.VALUE_FROM_FILE),
        mm.Filter(mm.POP3, mm.COMMAND, b"TOP", b"1 0"),
    ]


def header_part(raw):
    """The collected text a proxy filters when it waits only for the header block:
    after the status line, up to the blank line (or the end line when none)."""
    text = raw[raw.find(b"\r\n") + 2:]
    at = text.find(b"\r\n\r\n")
    return text[:-3] if at < 0 else text[:at + 4]


def subset_sums(pairs):
    sums = {0}
    for low, high in pairs:
        sums = {s + low for s in sums} | {s + high for s in sums}
    return sums


def check_retrieved(direct, proxied, filters, log):
    for i, (d, p) in enumerate(zip(direct, proxied), 1):
        check(d.startswith(b"+OK"), "direct RETR {} failed: {!r}".format(i, d[:80]))
        expected = mm.filtered(d, filters, mm.POP3, log)
        if p not in status_variants(expected):
            check_equal(p, expected, "message {} through the proxy".format(i))


def case_dovecot_serves_the_mailbox(args, ws):
    messages = mailbox()
    dovecot = Dovecot(ws, messages)
    got = retrieve_all(dovecot.port, dovecot.user, dovecot.password, len(messages))
    for i, (raw, text) in enumerate(zip(got, messages), 1):
        status, _, rest = raw.partition(CRLF)
        check(status.startswith(b"+OK"), "RETR {}: {!r}".format(i, status))
        check_equal(rest, pop3_wire(text), "message {} from Dovecot".format(i))
    check(len(got[2]) > 5 * 1024 * 1024, "the big message is smaller than 5 MB")


def case_retrieved_mail_is_filtered(args, ws):
    messages = mailbox()
    dovecot = Dovecot(ws, messages)
    filters = pop3_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port, b"dovecot")], filters)
    direct = retrieve_all(dovecot.port, dovecot.user, dovecot.password, len(messages))
    proxied = retrieve_all(proxy.port(), dovecot.user, dovecot.password, len(messages))
    log = mm.Log()
    check_retrieved(direct, proxied, filters, log)
    # A second session gets the same result: nothing carries over between sessions.
    again = retrieve_all(proxy.port(), dovecot.user, dovecot.password, 2)
    check_retrieved(direct[:2], again, filters, log)
    for flt in filters:
        if flt.logfile:
            path = flt.logfile.decode()
            data = open(path, "rb").read() if os.path.exists(path) else b""
            check_equal(data, log.files.get(flt.logfile, b""), "log " + os.path.basename(path))
    every = direct + direct[:2]
    seen = proxied + again
    proxy.wait_counters({
        "MessagesIn": len(every),
        "BytesIn": sum(map(len, every)),
        "CutData": sum(map(len, every)) - sum(map(len, seen)),
        "MessagesOut": 0,
        "BytesOut": 0,
        "ConnectionsCount": 2,
    })
    filtered = proxy.counters()["FilteredData"]
    check(filtered in subset_sums([(len(header_part(r)), len(r)) for r in every]),
          "FilteredData {} is not the filtered header blocks (or whole messages) of {}"
          .format(filtered, [(len(header_part(r)), len(r)) for r in every]))
    took = proxy.stop()
    check(took < 2.0, "rozediz took {:.2f} s to stop".format(took))


def case_other_commands_pass_unchanged(args, ws):
    messages = mailbox()[:2]
    dovecot = Dovecot(ws, messages)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port)], pop3_filters(ws))
    # (command through the proxy, the command the server should see)
    commands = [(b"STAT", b"STAT"), (b"LIST", b"LIST"), (b"UIDL", b"UIDL"),
                (b"NOOP", b"NOOP"), (b"RETR 9", b"RETR 9")]
    replies = {}
    for port, column in ((dovecot.port, 1), (proxy.port(), 0)):
        with Pop3Raw(port) as c:
            c.login(dovecot.user, dovecot.password)
            got = []
            for pair in commands:
                cmd = pair[column]
                multi = cmd.split()[0] in (b"LIST", b"UIDL", b"TOP", b"retr")
                got.append(c.multiline(cmd) if multi else c.command(cmd))
            c.command(b"QUIT")
            replies[port] = got
    for (cmd, _), d, p in zip(commands, replies[dovecot.port], replies[proxy.port()]):
        check_equal(p, d, "reply to {!r} through the proxy".format(cmd))
    # The failed RETR is no message.
    proxy.wait_counters({"MessagesIn": 0, "BytesIn": 0, "ConnectionsCount": 1})


def case_pipelined_retrievals_are_each_filtered(args, ws):
    """Every RETR of one write is filtered and counted, and STLS behind another
    command is answered by the proxy, in turn."""
    messages = mailbox()
    dovecot = Dovecot(ws, messages)
    filters = pop3_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port)], filters)
    direct = retrieve_all(dovecot.port, dovecot.user, dovecot.password, len(messages))
    with Pop3Raw(proxy.port()) as c:
        c.login(dovecot.user, dovecot.password)
        c.send(b"".join(b"RETR %d\r\n" % i for i in range(1, len(messages) + 1)) +
               b"NOOP\r\nSTLS\r\nNOOP\r\n")
        proxied = [c.read_multiline() for _ in messages]
        after = [c.read_line() for _ in range(3)]
        c.command(b"QUIT")
    check_retrieved(direct, proxied, filters, mm.Log())
    check(after[0].startswith(b"+OK") and after[2].startswith(b"+OK"), "NOOP replies: {!r}".format(after))
    check_equal(after[1], b"-ERR TLS is not available here\r\n", "reply to STLS")
    proxy.wait_counters({"MessagesIn": len(messages), "BytesIn": sum(map(len, direct)),
                         "ConnectionsCount": 1})


def case_top_and_lower_case_retr_are_filtered(args, ws):
    """TOP previews headers and servers take commands in any case: neither may show
    a header block the filters have not seen. TOP is not counted as a retrieval."""
    dovecot = Dovecot(ws, mailbox()[:1])
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port)], pop3_filters(ws))
    with Pop3Raw(proxy.port()) as c:
        c.login(dovecot.user, dovecot.password)
        top = c.multiline(b"TOP 1 2")  # the command filter makes it "TOP 1 0"
        retr = c.multiline(b"retr 1")
        c.command(b"QUIT")
    check_equal(header_part(top), header_part(retr), "TOP's header block against RETR's")
    check(retr.startswith(b"+OK") and b"X-Mavo-Added: yes" in header_part(retr)
          and b"X-Spam-Flag" not in retr, "retr 1 passed unfiltered")
    proxy.wait_counters({"MessagesIn": 1, "ConnectionsCount": 1})


def case_stored_login_replaces_the_clients(args, ws):
    dovecot = Dovecot(ws, mailbox()[:1])
    stored = ServerEntry(mm.POP3, dovecot.port, b"stored", dovecot.user, dovecot.password)
    plain = ServerEntry(mm.POP3, dovecot.port, b"plain")
    user_only = ServerEntry(mm.POP3, dovecot.port, b"user only", dovecot.user, b"")
    proxy = Proxy(ws, args.build_dir, [stored, plain, user_only])

    with Pop3Raw(stored.local_port) as c:
        r1, r2 = c.login(b"mallory", b"not-the-password")
        check(r2.startswith(b"+OK"), "stored login was not used: {!r} {!r}".format(r1, r2))
        raw = c.multiline(b"RETR 1")
        check(raw.startswith(b"+OK") and raw.endswith(b"\r\n.\r\n"), "RETR after stored login")
        c.command(b"QUIT")
    with open(os.path.join(ws.path("dovecot"), "dovecot.log"), "rb") as f:
        log = f.read()
    check(b"user=<mallory>" not in log, "the client's user name reached the server")

    # Without stored credentials a wrong password fails exactly as it does directly.
    failures = []
    for port in (dovecot.port, plain.local_port, user_only.local_port):
        with Pop3Raw(port) as c:
            c.command(b"USER " + dovecot.user)
            failures.append(c.command(b"PASS wrong-password"))
    check(failures[0].startswith(b"-ERR"), "Dovecot accepted a wrong password")
    check_equal(failures[1], failures[0], "-ERR through an entry without credentials")
    check_equal(failures[2], failures[0], "-ERR through an entry with a user name only")

    # The right password through the entry without credentials still works.
    with Pop3Raw(plain.local_port) as c:
        _, r = c.login(dovecot.user, dovecot.password)
        check(r.startswith(b"+OK"), "login through the plain entry: {!r}".format(r))
        c.command(b"QUIT")
    proxy.wait_counters({"ConnectionsCount": 4, "MessagesIn": 1})


def case_message_without_blank_line(args, ws):
    """Headers with no empty line after them still come through whole and end properly."""
    message = b"From: sender@example.org\nTo: alice@example.net\nSubject: headers only\n"
    dovecot = Dovecot(ws, [message])
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.POP3, dovecot.port)],
                  [mm.Filter(mm.POP3, mm.ADD, b"X-Mavo-Added", b"yes")])
    direct = retrieve_all(dovecot.port, dovecot.user, dovecot.password, 1)[0]
    with Pop3Raw(proxy.port(), timeout=10) as c:
        c.login(dovecot.user, dovecot.password)
        proxied = c.multiline(b"RETR 1")
        check(c.command(b"NOOP").startswith(b"+OK"), "the session goes on after the message")
        c.command(b"QUIT")
    check(proxied.endswith(b"\r\n.\r\n"), "the end line is intact")
    check_lines_kept(proxied.split(CRLF)[1:-2], direct.split(CRLF)[1:-2],
                     [b"X-Mavo-Added: yes"])


if __name__ == "__main__":
    run_suite("pop3", [
        ("dovecot_serves_the_mailbox", case_dovecot_serves_the_mailbox),
        ("retrieved_mail_is_filtered", case_retrieved_mail_is_filtered),
        ("other_commands_pass_unchanged", case_other_commands_pass_unchanged),
        ("top_and_lower_case_retr_are_filtered", case_top_and_lower_case_retr_are_filtered),
        ("pipelined_retrievals_are_each_filtered", case_pipelined_retrievals_are_each_filtered),
        ("stored_login_replaces_the_clients", case_stored_login_replaces_the_clients),
        ("message_without_blank_line", case_message_without_blank_line),
    ])

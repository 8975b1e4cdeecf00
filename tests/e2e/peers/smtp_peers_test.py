#!/usr/bin/env python3
"""SMTP through the proxy against Postfix's smtp-sink: filtered submission, counters."""

import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
from peerlib import (CRLF, Proxy, ServerEntry, SmtpRaw, SmtpSink, check, check_equal,  # noqa: E402
                     check_lines_kept, data_bytes, long_body, make_message, run_suite, sink_form)

SENDER = b"alice@example.net"
RECIPIENT = b"bob@example.org"


def wire(text):
    return text.replace(b"\n", CRLF)


def outgoing():
    """Messages as a mail client submits them (CR LF line ends)."""
    return [
        wire(make_message(11, b"plain note", [
            b"Bcc: hidden@example.org",
            b"X-Mailer: SomeClient 1.0",
            b"X-Draft-Info: internal",
            b"X-Empty: ",
        ], body=b"Hi Bob,\n.a line starting with a dot\n\nbye\n")),
        wire(make_message(12, b"\xc4\x8cesk\xc3\xbd p\xc5\x99edm\xc4\x9bt \xfe", [
            b"X-Mailer: Other \x87\x80",
            b"X-8bit: \xe9\xe8",
        ], body=b"8-bit body \xe9\n", folded=True)),
        wire(make_message(13, b"a large attachment", [b"Bcc: a@x, b@y"],
                          body=long_body(1024 * 1024))),
        wire(make_message(14, b"no body", [])),
    ]


def smtp_filters(ws):
    value_file = ws.path("value.txt")
    with open(value_file, "wb") as f:
        f.write(b"value from a file\r\n")
    return [
        mm.Filter(mm.SMTP, mm.ADD, b"X-Sent-Via", b"mavo"),
        mm.Filter(mm.SMTP, mm.DELETE, b"Bcc"),
        mm.Filter(mm.SMTP, mm.RENAME, b"X-Draft-Info", b"X-Was-Draft", flags=mm.LOG | mm.LOG_AFTER,
                  logfile=ws.path("rename.log").encode()),
        mm.Filter(mm.SMTP, mm.SET, b"x-mailer", b"Mavo-Test", flags=mm.IGNORE_CASE | mm.KEEP_OPEN),
        mm.Filter(mm.SMTP, mm.ADD, b"X-From-File", value_file.encode(), flags=mm.VALUE_FROM_FILE),
        mm.Filter(mm.SMTP, mm.COMMAND, b"ehlo", b"rewritten.example", flags=mm.IGNORE_CASE),
        mm.Filter(mm.POP3, mm.ADD, b"X-Incoming-Only", b"no"),
    ]


def check_stored(stored, messages, filters, log=None):
    check_equal(len(stored), len(messages), "number of stored messages")
    by_id = {}
    for s in stored:
        for line in s.text.split(b"\n"):
            if line.startswith(b"Message-ID: "):
                by_id[line] = s
    for i, m in enumerate(messages, 1):
        msg_id = next(l for l in m.split(CRLF) if l.startswith(b"Message-ID: "))
        check(msg_id in by_id, "message {} was not stored".format(i))
        if filters is None:  # relayed as it was: not even rebuilt
            expected = sink_form(m)
        else:
            expected = sink_form(mm.filtered(m, filters, mm.SMTP,
                                             log if log is not None else mm.Log()))
        check_equal(by_id[msg_id].text, expected, "stored message {}".format(i))


def headers_end(data):
    at = data.find(b"\r\n\r\n")
    return len(data) if at < 0 else at + 4


def subset_sums(pairs):
    sums = {0}
    for low, high in pairs:
        sums = {s + low for s in sums} | {s + high for s in sums}
    return sums


def case_sink_stores_what_it_gets(args, ws):
    sink = SmtpSink(ws)
    messages = outgoing()
    with SmtpRaw(sink.port) as c:
        c.command(b"EHLO client.example")
        for m in messages:
            check(c.submit(SENDER, RECIPIENT, m).startswith(b"250"), "sink refused a message")
        c.command(b"QUIT")
    check_stored(sink.wait_messages(len(messages)), messages, None)


def case_submitted_mail_is_filtered(args, ws):
    sink = SmtpSink(ws)
    filters = smtp_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port, b"sink")], filters)
    messages = outgoing()
    with SmtpRaw(proxy.port()) as c:
        check(c.greeting.startswith(b"220"), "greeting: {!r}".format(c.greeting))
        check(c.command(b"EHLO client.example").startswith(b"250"), "EHLO refused")
        for m in messages:
            r = c.submit(SENDER, RECIPIENT, m)
            check(r.startswith(b"250"), "message refused through the proxy: {!r}".format(r))
        check(c.command(b"QUIT").startswith(b"221"), "QUIT")
    stored = sink.wait_messages(len(messages))
    log = mm.Log()
    check_stored(stored, messages, filters, log)
    for s in stored:
        check_equal(s.record(b"X-Helo-Args"), b"rewritten.example", "EHLO argument at the sink")
        check_equal(s.record(b"X-Mail-Args"), b"<" + SENDER + b">", "MAIL argument at the sink")
    with open(ws.path("rename.log"), "rb") as f:
        check_equal(f.read(), log.files[ws.path("rename.log").encode()], "rename log")
    sent = [data_bytes(m) for m in messages]
    proxy.wait_counters({
        "MessagesOut": len(messages),
        "BytesOut": sum(map(len, sent)),
        "MessagesIn": 0,
        "BytesIn": 0,
        "CutData": 0,
        "ConnectionsCount": 1,
    })
    filtered = proxy.counters()["FilteredData"]
    check(filtered in subset_sums([(headers_end(d), len(d)) for d in sent]),
          "FilteredData {} is not the filtered header blocks (or whole messages)".format(filtered))
    took = proxy.stop()
    check(took < 2.0, "rozediz took {:.2f} s to stop".format(took))


def case_blocks_split_anywhere(args, ws):
    """The same message whatever the pieces the client's bytes arrive in."""
    sink = SmtpSink(ws)
    filters = smtp_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)], filters)
    splits = [
        ("header end split", lambda d, h: [d[:h - 1], d[h - 1:]]),
        ("header end split, a blank line later", lambda d, h: [d[:h - 2], d[h - 2:h + 12], d[h + 12:]]),
        ("end line split", lambda d, h: [d[:-3], d[-3:]]),
        ("end line split after its full stop", lambda d, h: [d[:-2], d[-2:]]),
        ("headers in small pieces", lambda d, h: [d[i:min(i + 7, h)] for i in range(0, h, 7)] + [d[h:]]),
        ("whole", lambda d, h: [d]),
    ]
    stamped = []
    with SmtpRaw(proxy.port()) as c:
        c.command(b"EHLO client.example")
        for n, (name, split) in enumerate(splits):
            m = outgoing()[0].replace(b"Subject: plain note", b"Subject: " + name.encode())
            m = m.replace(b"<msg11@", b"<msg11-%d@" % n)
            d = data_bytes(m)
            pieces = split(d, headers_end(d))
            check_equal(b"".join(pieces), d, "pieces of " + name)
            r = c.submit(SENDER, RECIPIENT, m, pieces, 0.15 if len(pieces) < 5 else 0.03)
            check(r.startswith(b"250"), "{}: {!r}".format(name, r))
            stamped.append(m)
        c.command(b"QUIT")
    check_stored(sink.wait_messages(len(stamped)), stamped, filters)
    proxy.wait_counters({"MessagesOut": len(stamped),
                         "BytesOut": sum(len(data_bytes(m)) for m in stamped)})


def case_rejected_data_does_not_hang(args, ws):
    sink = SmtpSink(ws, ["-r", "DATA"])
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)], smtp_filters(ws))
    with SmtpRaw(proxy.port(), timeout=10) as c:
        c.command(b"EHLO client.example")
        c.command(b"MAIL FROM:<" + SENDER + b">")
        c.command(b"RCPT TO:<" + RECIPIENT + b">")
        r = c.command(b"DATA")
        check(r.startswith(b"4"), "the sink did not refuse DATA: {!r}".format(r))
        # The client gives up on the message; the dialogue must go on.
        check(c.command(b"RSET").startswith(b"250"), "RSET after a refused DATA")
        check(c.command(b"QUIT").startswith(b"221"), "QUIT after a refused DATA")
    proxy.wait_counters({"MessagesOut": 0, "BytesOut": 0, "ConnectionsCount": 1})


def case_lower_case_data_is_filtered(args, ws):
    """Python's smtplib writes its commands in lower case ("data"): servers take
    commands in any case, so its message is filtered and counted like any other."""
    sink = SmtpSink(ws)
    filters = smtp_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)], filters)
    message = outgoing()[1]
    with smtplib.SMTP("127.0.0.1", proxy.port(), timeout=20) as s:
        s.sendmail(SENDER.decode(), [RECIPIENT.decode()], message)
    check_stored(sink.wait_messages(1), [message], filters, mm.Log())
    proxy.wait_counters({"MessagesOut": 1, "ConnectionsCount": 1})


def case_message_without_blank_line(args, ws):
    """Headers with no empty line after them (and so no body) still make a whole message."""
    sink = SmtpSink(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)],
                  [mm.Filter(mm.SMTP, mm.ADD, b"X-Sent-Via", b"mavo")])
    message = b"From: alice@example.net\r\nTo: bob@example.org\r\nSubject: headers only\r\n"
    with SmtpRaw(proxy.port(), timeout=10) as c:
        c.command(b"EHLO client.example")
        r = c.submit(SENDER, RECIPIENT, message)
        check(r.startswith(b"250"), "headers-only message: {!r}".format(r))
        c.command(b"QUIT")
    stored = sink.wait_messages(1)[0].text.split(b"\n")
    check_lines_kept(stored, message.split(CRLF)[:-1], [b"X-Sent-Via: mavo"])


def case_pipelined_transactions_are_each_filtered(args, ws):
    """Whole transactions in one write (RFC 2920): each message is filtered and
    counted, and STARTTLS behind another command is answered by the proxy."""
    sink = SmtpSink(ws)
    filters = smtp_filters(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)], filters)
    messages = outgoing()
    envelope = b"MAIL FROM:<" + SENDER + b">\r\nRCPT TO:<" + RECIPIENT + b">\r\nDATA\r\n"
    with SmtpRaw(proxy.port()) as c:
        c.send_pieces([b"EHLO client.example\r\nSTARTTLS\r\n"])
        check(c.reply().startswith(b"250"), "EHLO")
        check_equal(c.reply(), b"454 4.7.0 TLS not available", "reply to STARTTLS")
        c.send_pieces([b"".join(envelope + data_bytes(m) for m in messages) + b"QUIT\r\n"])
        replies = [c.reply() for _ in range(4 * len(messages) + 1)]
    for n in range(len(messages)):
        got = [r[:3] for r in replies[4 * n:4 * n + 4]]
        check_equal(got, [b"250", b"250", b"354", b"250"], "replies of transaction {}".format(n + 1))
    check_stored(sink.wait_messages(len(messages)), messages, filters, mm.Log())
    proxy.wait_counters({"MessagesOut": len(messages),
                         "BytesOut": sum(len(data_bytes(m)) for m in messages)})


def case_lone_dots_end_no_message_early(args, ws):
    """Lone dots with a bare LF inside DATA, doubled on the way for lenient servers
    (the scripted one of the SMTP end-to-end tests), still give a strict server such
    as smtp-sink one whole filtered message each, with the lines after them kept."""
    sink = SmtpSink(ws)
    proxy = Proxy(ws, args.build_dir, [ServerEntry(mm.SMTP, sink.port)],
                  [mm.Filter(mm.SMTP, mm.ADD, b"X-Sent-Via", b"mavo")])
    smuggled = b"MAIL FROM:<x@y>\nRCPT TO:<z@w>\nDATA\nSubject: smuggled\n\nhi\n"
    variants = [b"\n.\n", b"\r\n.\n", b"\n.\r\n"]
    with SmtpRaw(proxy.port()) as c:
        c.command(b"EHLO client.example")
        for n, dot in enumerate(variants):
            data = b"Subject: carrier %d\r\n\r\nline" % n + dot + smuggled + b"\r\n.\r\n"
            r = c.submit(SENDER, RECIPIENT, b"", [data])
            check(r.startswith(b"250"), "transaction {}: {!r}".format(n, r))
        c.command(b"QUIT")
    time.sleep(0.5)
    stored = sink.wait_messages(len(variants))
    check_equal(len(stored), len(variants), "messages at the server")
    for m in stored:
        check(b"X-Sent-Via: mavo" in m.text, "a message reached the server unfiltered")
        check(b"Subject: carrier" in m.text, "a smuggled message reached the server")


if __name__ == "__main__":
    run_suite("smtp", [
        ("sink_stores_what_it_gets", case_sink_stores_what_it_gets),
        ("submitted_mail_is_filtered", case_submitted_mail_is_filtered),
        ("blocks_split_anywhere", case_blocks_split_anywhere),
        ("rejected_data_does_not_hang", case_rejected_data_does_not_hang),
        ("lower_case_data_is_filtered", case_lower_case_data_is_filtered),
        ("message_without_blank_line", case_message_without_blank_line),
        ("pipelined_transactions_are_each_filtered", case_pipelined_transactions_are_each_filtered),
        ("lone_dots_end_no_message_early", case_lone_dots_end_no_message_early),
    ])

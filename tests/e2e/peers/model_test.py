#!/usr/bin/env python3
"""The suites' header model against the documented examples of header rebuild and
filter actions, so that a wrong oracle cannot make a wrong proxy look right."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mailmodel as mm  # noqa: E402
from peerlib import check_equal, run_suite  # noqa: E402

F = mm.Filter
P = mm.POP3

# (what, message text, filters, expected text)
CASES = [
    ("name and value", b"Subject: Hi\r\n\r\nb", [], b"Subject: Hi\r\n\r\nb"),
    ("no blank after the colon", b"Subject:Hi\r\n\r\n", [], b"Subject:Hi: \r\n\r\n"),
    ("empty value", b"X-A: \r\n\r\n", [], b"X-A:  \r\n\r\n"),
    ("folded", b"Received: from a\r\n\tby b\r\n\r\n", [], b"Received: from a\r\n\tby b\r\n\r\n"),
    ("grouped by name", b"X-A: 1\r\nX-B: 2\r\nX-A: 3\r\n\r\n", [],
     b"X-A: 1\r\nX-A: 3\r\nX-B: 2\r\n\r\n"),
    ("no headers", b"\r\nbody", [], b"body"),
    ("no empty line", b"A: 1\r\nB: 2", [], b"A: 1\r\nB: 2\r\n\r\n"),
    ("status line", b"+OK 12 octets\r\nA: 1\r\n\r\nx", [], b"+OK 12 octets: \r\nA: 1\r\n\r\nx"),
    ("delete by substring, any case",
     b"Subject: s\r\nX-Spam-Flag: y\r\nX-SPAM-Level: 2\r\n\r\n",
     [F(P, mm.DELETE, b"x-spam", b"", mm.SUBSTRING | mm.IGNORE_CASE)], b"Subject: s\r\n\r\n"),
    ("keep runs before delete", b"Received: a\r\n\r\n",
     [F(P, mm.DELETE, b"Received"), F(P, mm.KEEP, b"Received")], b"Received: a\r\n\r\n"),
    ("keep left open", b"Received: a\r\nB: 1\r\n\r\n",
     [F(P, mm.DELETE, b"Received"), F(P, mm.KEEP, b"Received", b"", mm.KEEP_OPEN)],
     b"B: 1\r\n\r\n"),
    ("rename goes after the others", b"X-Old: 1\r\nB: 2\r\n\r\n",
     [F(P, mm.RENAME, b"X-Old", b"X-New")], b"B: 2\r\nX-New: 1\r\n\r\n"),
    ("extract with cut", b"Subject: #X-Tag: urgent# Meeting\r\n\r\n",
     [F(P, mm.EXTRACT, b"Subject", b"X-Tag:", marker=b"#", cut=True)],
     b"Subject:  Meeting\r\nX-Tag:  urgent\r\n\r\n"),
    ("extract with one marker", b"Subject: #X-Tag: urgent\r\n\r\n",
     [F(P, mm.EXTRACT, b"Subject", b"X-Tag:", marker=b"#", cut=True)],
     b"Subject: #X-Tag: urgent\r\n\r\n"),
    ("anchored at the end", b"X-Test-Test: 1\r\nX-Tester: 2\r\n\r\n",
     [F(P, mm.DELETE, b"test$", b"", mm.SUBSTRING | mm.IGNORE_CASE)], b"X-Tester: 2\r\n\r\n"),
    ("add survives delete", b"X-A: old\r\n\r\n",
     [F(P, mm.ADD, b"X-A", b"new"), F(P, mm.DELETE, b"X-A")], b"X-A: new\r\n\r\n"),
    ("other protocol and disabled", b"A: 1\r\n\r\n",
     [F(mm.SMTP, mm.ADD, b"X-S", b"1"), F(P, mm.DELETE, b"A", b"", mm.DISABLED)],
     b"A: 1\r\n\r\n"),
]


def case_documented_examples(args, ws):
    for what, text, filters, expected in CASES:
        check_equal(mm.filtered(text, filters, P), expected, what)


def case_stored_forms(args, ws):
    check_equal(F(P, mm.DELETE, b"x-spam", b"", 3).stored(), b"0\x871\x872\x87x-spam\x87\x873",
                "stored delete filter")
    check_equal(F(P, mm.ADD, b"X-Filtered", b"yes").stored(), b"0\x871\x870\x87X-Filtered\x87yes\x870",
                "stored add filter")
    check_equal(mm.reverse_bits(mm.reverse_bits(b"alice")), b"alice", "scrambling is its own inverse")
    check_equal(mm.rewrite_command(b"USER alice\r\n", b"USER", b"bob"), b"USER bob\r\n",
                "argument rewrite")


if __name__ == "__main__":
    run_suite("model", [
        ("documented_examples", case_documented_examples),
        ("stored_forms", case_stored_forms),
    ])

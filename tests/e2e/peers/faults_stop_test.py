#!/usr/bin/env python3
"""Stopping under load: SIGTERM while fifty sessions retrieve from Dovecot lets
them go on for the five seconds running transfers are given, then ends the
proxy; every message a client received in full is in "MessagesIn"."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultlib  # noqa: E402
import peerlib  # noqa: E402
from peerlib import CRLF, CheckFailed, check  # noqa: E402

USER = b"alice"
PASSWORD = b"wonder4land"
SESSIONS = 50
SMALL = 12
MAILBOX = [peerlib.make_message(n, b"small %d" % n, body=peerlib.long_body(20000))
           for n in range(1, SMALL + 1)]
MAILBOX.append(peerlib.make_message(SMALL + 1, b"large", body=peerlib.long_body(4 << 20)))


class Client(threading.Thread):
    """Retrieves in a loop until the proxy goes; slow ones take the large
    message at a crawl so they are inside it when the signal comes."""

    def __init__(self, port, direct, slow, ready):
        super().__init__(daemon=True)
        self.port = port
        self.direct = direct
        self.slow = slow
        self.ready = ready
        self.complete = 0
        self.damaged = []
        self.error = None

    def run(self):
        try:
            c = peerlib.Pop3Raw(self.port, timeout=30)
        except Exception as e:
            self.error = e
            self.ready.release()
            return
        try:
            _, r = c.login(USER, PASSWORD)
            check(r.startswith(b"+OK"), "login failed: {!r}".format(r))
            self.ready.release()
            n = 0
            while True:
                number = SMALL + 1 if self.slow else n % SMALL + 1
                n += 1
                if self.slow:
                    c.send(b"RETR %d" % number + CRLF)
                    reply = self.crawl(c)
                else:
                    reply = c.multiline(b"RETR %d" % number)
                if reply not in faultlib.delivered_forms(self.direct[number - 1]):
                    self.damaged.append(number)
                self.complete += 1
        except (CheckFailed, OSError):
            pass  # the proxy went away
        finally:
            c.close()

    def crawl(self, c):
        data = bytearray(c.buf)
        c.buf = b""
        while not data.endswith(b"\r\n.\r\n"):
            chunk = c.sock.recv(4096)
            if not chunk:
                raise CheckFailed("closed")
            data += chunk
            time.sleep(0.01)
        return bytes(data)


def case_sigterm_with_fifty_sessions(args, ws):
    dovecot = peerlib.Dovecot(ws, MAILBOX, USER, PASSWORD)
    direct = peerlib.retrieve_all(dovecot.port, USER, PASSWORD, len(MAILBOX))
    proxy = faultlib.start_proxy(ws, args, [peerlib.ServerEntry(1, dovecot.port)])
    ready = threading.Semaphore(0)
    clients = [Client(proxy.port(), direct, i % 5 == 0, ready) for i in range(SESSIONS)]
    for c in clients:
        c.start()
    deadline = time.monotonic() + 60
    for _ in clients:
        check(ready.acquire(timeout=max(0.1, deadline - time.monotonic())),
              "clients did not log in in time")
    failed = [c.error for c in clients if c.error]
    check(not failed, "clients could not connect: {!r}".format(failed[:3]))
    peerlib.wait_until(lambda: sum(c.complete for c in clients) >= 3 * SESSIONS, 60,
                       "a first round of retrievals")
    # These clients never stop retrieving: the proxy waits them out in full.
    took = proxy.stop(limit=8.0)
    for c in clients:
        c.join(30)
    check(not any(c.is_alive() for c in clients), "clients still running after the stop")
    received = sum(c.complete for c in clients)
    damaged = [n for c in clients for n in c.damaged]
    counted = proxy.counters()
    print("SIGTERM with {} sessions: exit after {:.3f} s; {} messages received in full, "
          "MessagesIn {}".format(SESSIONS, took, received, counted["MessagesIn"]))
    check(not damaged, "messages arrived damaged: {}".format(damaged[:10]))
    check(4.5 <= took <= 6.5,
          "rozediz stopped {:.2f} s after SIGTERM, not after the 5 s sessions get".format(took))
    # Each session may have counted a message whose last bytes were still
    # on their way at the stop; none may have delivered one uncounted.
    check(received <= counted["MessagesIn"] <= received + SESSIONS,
          "MessagesIn {} for {} messages received in full".format(counted["MessagesIn"], received))
    check(counted["ConnectionsCount"] == SESSIONS,
          "ConnectionsCount {} for {} sessions".format(counted["ConnectionsCount"], SESSIONS))


if __name__ == "__main__":
    peerlib.run_suite("faults-stop", [
        ("sigterm_with_fifty_sessions", case_sigterm_with_fifty_sessions),
    ])

#!/usr/bin/env python3
"""kill -9 at random moments while clients keep the counters busy, 200 times
over the same profile: after every kill the profile is a whole, readable file
with every section and key, and no counter has gone backwards."""

import glob
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import faultlib  # noqa: E402
import peerlib  # noqa: E402
from peerlib import CRLF, check, check_equal  # noqa: E402

ROUNDS = 200
WIRE = faultlib.pop3_wire(1, body_size=300)


class Burst:
    """Clients that connect, retrieve one message and leave, over and over:
    every session is one counter update, every message another."""

    def __init__(self, port, workers=3):
        self.port = port
        self.stopping = threading.Event()
        self.connected = threading.Event()
        self.threads = [threading.Thread(target=self._work, daemon=True) for _ in range(workers)]
        for t in self.threads:
            t.start()

    def _work(self):
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    self.connected.set()
                    # Commands only after the greeting, as a client must: one
                    # sent earlier meets a session that is not relaying yet.
                    data = b""
                    while data.count(CRLF) < 1:
                        data += self._recv(s)
                    s.sendall(b"USER a" + CRLF + b"PASS b" + CRLF)
                    while data.count(CRLF) < 3:
                        data += self._recv(s)
                    s.sendall(b"RETR 1" + CRLF)
                    data = b""
                    while not data.endswith(b"\r\n.\r\n") and not self.stopping.is_set():
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
            except OSError:
                time.sleep(0.005)  # not listening yet, or killed

    @staticmethod
    def _recv(s):
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionResetError
        return chunk

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(5)


def profile_state(path, previous, base):
    """The counters of a profile that must be whole and hold everything it held."""
    with open(path, "rb") as f:
        data = f.read()
    sections = faultlib.parse_profile(data)
    for section, keys in base.items():
        check(section in sections, "section [{}] is gone".format(section.decode()))
        for key, value in keys.items():
            check_equal(sections[section].get(key), value,
                        "[{}] {}".format(section.decode(), key.decode()))
    counters = {}
    for name in peerlib.COUNTERS:
        text = sections[b"Common"].get(name.encode())
        if text is None:
            check(name not in previous, "counter {} is gone".format(name))
            continue
        check(text.lstrip(b"-").isdigit(), "counter {} reads {!r}".format(name, text))
        value = int(text)
        check(value >= previous.get(name, 0) or name == "CutData",
              "counter {} went back from {} to {}".format(name, previous.get(name), value))
        counters[name] = value
    return counters


def case_kill9_during_counter_updates(args, ws):
    rng = random.Random(os.getpid())
    with faultlib.FakeServer(faultlib.pop3_script(faultlib.serve_message(WIRE))) as upstream:
        proxy = faultlib.start_proxy(ws, args, [peerlib.ServerEntry(1, upstream.port)])
        with open(proxy.profile, "rb") as f:
            base = faultlib.parse_profile(f.read())
        env = faultlib.proxy_env(proxy)
        counters = {}
        burst = Burst(proxy.port())
        try:
            for round_no in range(ROUNDS):
                if round_no:
                    faultlib.respawn(proxy, env)
                    # Some kills land before the proxy listens, most in the burst.
                    burst.connected.clear()
                    burst.connected.wait(5 if rng.random() < 0.8 else 0)
                time.sleep(rng.uniform(0.0, 0.08))
                proxy.proc.kill()
                proxy.proc.wait(10)
                counters = profile_state(proxy.profile, counters, base)
        finally:
            burst.stop()
        check(counters.get("ConnectionsCount", 0) >= ROUNDS // 2,
              "only {} sessions in {} rounds: the burst did not reach the proxy".format(
                  counters.get("ConnectionsCount"), ROUNDS))
        leftovers = glob.glob(proxy.profile + ".tmp*")
        print("{} kills; last counters {}; {} temporary files left by killed writes".format(
            ROUNDS, counters, len(leftovers)))

        # Still a working profile: one more run counts on from where it was.
        faultlib.respawn(proxy, env)
        peerlib.wait_listening([proxy.port()], 20, "rozediz", proxy.proc)
        before = proxy.counters()
        reply = faultlib.retrieve(proxy.port())[0]
        check(reply in faultlib.delivered_forms(WIRE), "message damaged after the kills")
        proxy.wait_counters({"MessagesIn": before["MessagesIn"] + 1,
                             "ConnectionsCount": before["ConnectionsCount"] + 1})
        proxy.stop()


if __name__ == "__main__":
    peerlib.run_suite("faults-kill", [
        ("kill9_during_counter_updates", case_kill9_during_counter_updates),
    ])

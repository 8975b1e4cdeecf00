"""Helpers for suites that sign in with OAuth 2.0 against the scripted
authorization server (authserver.py beside this file), the test playing the
browser.

    base = start_authserver(ws, ["--token-lifetime", "5"])   # http://127.0.0.1:PORT
    sign_in(mavoctl, env, "Mail", password_file)              # loopback flow, to the end

`env` must hold MAVO_REGISTRY (the token file is written beside it), and the
server entry must have been added with --auth oauth2 --provider custom
--client-id mavo-test --auth-url BASE/authorize --token-url BASE/token
[--device-url BASE/device].
"""

import os
import queue
import re
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import peerlib
from peerlib import check, check_equal

HERE = os.path.dirname(os.path.abspath(__file__))


def start_authserver(ws, options=()):
    """Starts authserver.py in the workspace; returns its base URL."""
    port_file = ws.path("authserver.port")
    ws.spawn([sys.executable, os.path.join(HERE, "authserver.py"), "--port-file", port_file] +
             list(options), "authserver.log")
    peerlib.wait_until(lambda: os.path.exists(port_file), 10, "the authorization server")
    with open(port_file) as f:
        return "http://127.0.0.1:{}".format(int(f.read()))


class Login:
    """`mavoctl oauth login ...` running, its standard output read line by line
    as it comes (so a test can act on the printed address or code)."""

    def __init__(self, mavoctl, env, words, outputs=None):
        self.outputs = outputs if outputs is not None else []
        self.proc = subprocess.Popen([mavoctl] + words, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env, start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def wait_for(self, pattern, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            self.seen.append(line)
            found = re.search(pattern, line)
            if found:
                return found
        raise peerlib.CheckFailed("mavoctl never printed {!r}; got {!r}".format(pattern, self.seen))

    def finish(self, expect=0, stdin=None):
        # Standard output belongs to the reader thread.
        try:
            if stdin:
                self.proc.stdin.write(stdin)
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise peerlib.CheckFailed("mavoctl oauth login did not end")
        self.reader.join(5)
        err = self.proc.stderr.read()
        while not self.lines.empty():
            self.seen.append(self.lines.get())
        out = "".join(self.seen)
        self.outputs.append(out + err)
        check(self.proc.returncode == expect, "login ended with {} (expected {}):\n{}{}".format(
            self.proc.returncode, expect, out, err))
        return out, err


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def browser_location(url):
    """Where the authorization page sends the browser, without going there."""
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(url, timeout=10)
    except urllib.error.HTTPError as e:
        check_equal(e.code, 302, "status of the authorization page")
        return e.headers["Location"]
    raise peerlib.CheckFailed("the authorization page did not redirect")




def sign_in(mavoctl, env, name, password_file, timeout=30):
    """`mavoctl oauth login NAME` with the loopback redirect, the browser
    played by following the printed address."""
    login = Login(mavoctl, env, ["oauth", "login", name, "--local-password-file", password_file,
                                 "--timeout", str(timeout)])
    url = login.wait_for(r"^\s+(http://\S+/authorize\?\S+)").group(1)
    with urllib.request.urlopen(url, timeout=10) as page:
        page.read()
    out, _ = login.finish()
    return out

"""Tools for the fault suites: scripted upstream servers that misbehave on
demand, a loopback endpoint whose connects never complete, and readings of the
proxy process (memory, CPU time, descriptors) and of its profile.

Everything stays on 127.0.0.1 with kernel-chosen ports; every wait is bounded and
every server started here is stopped by its owner or at exit.
"""

import atexit
import os
import resource
import select
import socket
import threading
import time

import peerlib
from peerlib import CRLF, CheckFailed, check

_open_servers = []


@atexit.register
def _close_servers():
    for server in list(_open_servers):
        server.close()


class FakeServer:
    """A scripted upstream: each accepted connection runs script(conn, server)
    on a thread of its own. Scripts must bound their own waits; close() ends
    them by closing their sockets."""

    def __init__(self, script, backlog=1024):
        self.script = script
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.accepted = 0
        self.finished = 0
        self.conns = set()
        self.threads = []
        self.errors = []
        self.acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self.acceptor.start()
        _open_servers.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if self.stopping.is_set():
                    return
                time.sleep(0.05)
                continue
            conn.settimeout(30)
            with self.lock:
                self.accepted += 1
                self.conns.add(conn)
            t = threading.Thread(target=self._run, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _run(self, conn):
        try:
            self.script(conn, self)
        except (OSError, socket.timeout):
            pass  # the proxy went away or the suite is stopping
        except Exception as e:  # a script fault must fail the case, not vanish
            with self.lock:
                self.errors.append(repr(e))
        finally:
            with self.lock:
                self.conns.discard(conn)
                self.finished += 1
            try:
                conn.close()
            except OSError:
                pass

    def open_count(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        if self not in _open_servers:
            return
        _open_servers.remove(self)
        self.stopping.set()
        self.listener.close()
        with self.lock:
            conns = list(self.conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        for t in [self.acceptor] + self.threads:
            t.join(max(0.0, deadline - time.monotonic()))


def recv_line(conn, buf=b"", limit=1 << 16):
    """One CRLF line from a socket, and what followed it."""
    while CRLF not in buf:
        data = conn.recv(4096)
        if not data:
            return None, buf
        buf += data
        if len(buf) > limit:
            return None, buf
    line, rest = buf.split(CRLF, 1)
    return line, rest


def pop3_script(on_retr, greeting=b"+OK fake ready"):
    """A POP3 server that takes any login and answers RETR with on_retr(conn, n);
    QUIT ends the session."""

    def script(conn, server):
        conn.sendall(greeting + CRLF)
        buf = b""
        while not server.stopping.is_set():
            line, buf = recv_line(conn, buf)
            if line is None:
                return
            word = line.split(b" ", 1)[0].upper()
            if word == b"RETR":
                if on_retr(conn, int(line.split(b" ", 1)[1] or b"1")) is False:
                    return
            elif word == b"QUIT":
                conn.sendall(b"+OK bye" + CRLF)
                return
            else:
                conn.sendall(b"+OK" + CRLF)
    return script


def serve_message(wire):
    """on_retr that sends a whole message (status line included)."""
    def on_retr(conn, n):
        conn.sendall(wire)
    return on_retr


def pop3_wire(n, body_size=2000):
    """A retrievable message as the POP3 server sends it: status line, text, end line."""
    text = peerlib.make_message(n, b"fault case %d" % n, body=peerlib.long_body(body_size))
    return b"+OK message follows" + CRLF + peerlib.pop3_wire(text)


def delivered_forms(wire):
    """What a client may receive for `wire`: the status line goes through the
    header rebuild and may come out with ": " appended."""
    status, sep, rest = wire.partition(CRLF)
    return peerlib.status_variants(status + b": " + sep + rest)


def retrieve(port, count=1, timeout=30.0):
    """Logs in through the proxy and retrieves messages 1..count; returns the raw replies."""
    with peerlib.Pop3Raw(port, timeout=timeout) as c:
        check(c.greeting.startswith(b"+OK"), "no greeting: {!r}".format(c.greeting))
        c.login(b"alice", b"secret")
        out = [c.multiline(b"RETR %d" % i) for i in range(1, count + 1)]
        c.command(b"QUIT")
        return out


def read_until_closed(sock, timeout):
    """Everything the peer sends until it closes; fails when it does not close in time."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise CheckFailed("connection still open after {} s; got {!r}".format(
                timeout, bytes(data[-200:])))
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            return bytes(data)
        if not chunk:
            return bytes(data)
        data += chunk


# --- a connect that never completes -------------------------------------------

class StuckEndpoint:
    """A loopback port whose connects stay in SYN-SENT: a listener with backlog 0
    whose one queue place is taken by a connection nobody accepts. The kernel
    drops further SYNs while the accept queue is full, before any SYN-cookie
    logic, and the client keeps retrying for longer than any case waits."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            if self._probe_pending(0.3):
                return
        raise peerlib.Skip("this kernel completes connects to a full accept queue")

    def _probe_pending(self, wait):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        _, writable, _ = select.select([], [s], [], wait)
        self.fillers.append(s)
        return not writable

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


# --- the proxy as a process ----------------------------------------------------

def start_proxy(ws, args, servers, connect_timeout=None, common=()):
    schema = []
    if connect_timeout is not None:
        schema.append((b"ConnectTimeout", str(connect_timeout).encode()))
    return peerlib.Proxy(ws, args.build_dir, servers, common=common, schema=schema)


def proxy_env(proxy):
    """The environment the fixture started `proxy` with, to start it again over
    the same registry and profile."""
    ws = proxy.ws
    home = ws.path("home")
    env = dict(os.environ)
    env.update({"MAVO_REGISTRY": proxy.registry, "MAVO_RUNTIME_DIR": ws.path("runtime"),
                "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_RUNTIME_DIR": ws.path("runtime")})
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    return env


def respawn(proxy, env):
    """Starts the same proxy again (the previous process must be gone); does not
    wait for it to listen."""
    proxy.proc = proxy.ws.spawn([proxy.binary, "-c"], "rozediz.out", env=env)
    return proxy.proc


def _status_kb(pid, field):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise CheckFailed("no {} for process {}".format(field, pid))


def rss_kb(pid):
    return _status_kb(pid, "VmRSS")


def peak_rss_kb(pid):
    """The most resident memory the process has had so far (a sampled RSS can
    miss a short peak)."""
    return _status_kb(pid, "VmHWM")


def cpu_seconds(pid):
    """User plus system CPU time the process has used."""
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def fd_count(pid):
    return len(os.listdir("/proc/{}/fd".format(pid)))


def limit_descriptors(pid, limit):
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise peerlib.Skip("descriptor limit {} is below the {} this case needs".format(
                hard, wanted))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def check_alive(proxy):
    code = proxy.proc.poll()
    check(code is None, "rozediz ended with {}".format(code))


def parse_profile(data):
    """The profile as {section: {key: value}}; fails on any line that is neither
    a section, a key=value pair nor blank, and on a missing final line end."""
    check(data.endswith(b"\n"), "profile does not end with a line end: {!r}".format(data[-80:]))
    sections = {}
    current = None
    for line in data.split(b"\n")[:-1]:
        stripped = line.strip()
        if not stripped:
            continue
        if stripped.startswith(b"[") and stripped.endswith(b"]"):
            current = sections.setdefault(stripped[1:-1], {})
        elif current is not None and b"=" in stripped:
            key, value = stripped.split(b"=", 1)
            current[key.strip()] = value.strip()
        else:
            raise CheckFailed("profile line {!r} is not INI".format(line))
    return sections

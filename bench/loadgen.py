"""Load generators: lean POP3 clients in worker processes, and session holders.

Every client talks to 127.0.0.1 only; every loop is bounded in count and in
time, and every socket has a time-out.
"""

import multiprocessing as mp
import selectors
import socket
import time

CRLF = b"\r\n"
END = b"\r\n.\r\n"
RECV = 1 << 18
USER = b"alice"
PASSWORD = b"wonder4land"


class LoadError(RuntimeError):
    pass


def _connect(port, timeout, rcvbuf=0):
    # No name lookup (create_connection would make one per call): the client's
    # own cost per connection must stay small next to what is measured.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.connect(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock


def _read_line(sock, deadline):
    data = b""
    while not data.endswith(CRLF):
        if time.monotonic() > deadline:
            raise LoadError("no reply line in time")
        chunk = sock.recv(4096)
        if not chunk:
            raise LoadError("closed before a reply line; have {!r}".format(data[-100:]))
        data += chunk
    return data


def _login(sock, deadline):
    greeting = _read_line(sock, deadline)
    if not greeting.startswith(b"+OK"):
        raise LoadError("greeting {!r}".format(greeting))
    for line in (b"USER " + USER, b"PASS " + PASSWORD):
        sock.sendall(line + CRLF)
        reply = _read_line(sock, deadline)
        if not reply.startswith(b"+OK"):
            raise LoadError("{} refused: {!r}".format(line.split()[0].decode(), reply))


def _retrieve(sock, number, deadline):
    """One RETR; returns the bytes of the whole reply. Only the tail is looked at,
    since a dot-stuffed message holds no end line before its end."""
    sock.sendall(b"RETR %d\r\n" % number)
    total = 0
    tail = b""
    first = True
    while True:
        chunk = sock.recv(RECV)
        if not chunk:
            raise LoadError("closed during RETR {}".format(number))
        if first:
            if chunk.startswith(b"-ERR"):
                raise LoadError("RETR {} refused: {!r}".format(number, chunk[:100]))
            first = False
        total += len(chunk)
        tail = (tail + chunk[-5:])[-5:]
        if tail == END:
            return total
        if time.monotonic() > deadline:
            raise LoadError("RETR {} not complete in time".format(number))


def _retrieve_worker(port, numbers, barrier, results, timeout):
    try:
        deadline = time.monotonic() + timeout
        sock = _connect(port, timeout)
        _login(sock, deadline)
        barrier.wait(timeout)
        cpu0 = time.process_time()
        start = time.monotonic()
        total = 0
        for n in numbers:
            total += _retrieve(sock, n, deadline)
        end = time.monotonic()
        cpu = time.process_time() - cpu0
        sock.sendall(b"QUIT\r\n")
        _read_line(sock, deadline)
        sock.close()
        results.put(("ok", start, end, total, len(numbers), cpu))
    except Exception as e:  # reported to the parent, which fails the run
        try:
            barrier.abort()
        except Exception:
            pass
        results.put(("error", repr(e)))


def _gather(procs, results, timeout):
    out = []
    deadline = time.monotonic() + timeout
    for _ in procs:
        left = max(0.1, deadline - time.monotonic())
        try:
            out.append(results.get(timeout=left))
        except Exception:
            out.append(("error", "worker gave no result in time"))
    for p in procs:
        p.join(max(0.1, deadline - time.monotonic()))
        if p.is_alive():
            p.kill()
            p.join(5)
    errors = [r[1] for r in out if r[0] != "ok"]
    if errors:
        raise LoadError("; ".join(errors))
    return out


def pop3_retrieve(port, clients, numbers, timeout=120.0):
    """`clients` sessions at once, each retrieving `numbers` in turn after a
    common start. Returns messages, bytes, wall seconds, client CPU seconds."""
    ctx = mp.get_context("fork")
    barrier = ctx.Barrier(clients)
    results = ctx.Queue()
    procs = [ctx.Process(target=_retrieve_worker, args=(port, numbers, barrier, results, timeout))
             for _ in range(clients)]
    for p in procs:
        p.start()
    out = _gather(procs, results, timeout + 10)
    start = min(r[1] for r in out)
    end = max(r[2] for r in out)
    return dict(messages=sum(r[4] for r in out), bytes=sum(r[3] for r in out),
                seconds=end - start, client_cpu=sum(r[5] for r in out))


def _cycle_worker(port, barrier, seconds, max_cycles, results):
    try:
        barrier.wait(30)
        cpu0 = time.process_time()
        start = time.monotonic()
        stop = start + seconds
        cycles = 0
        while cycles < max_cycles and time.monotonic() < stop:
            deadline = time.monotonic() + 10
            sock = _connect(port, 10)
            try:
                if not _read_line(sock, deadline).startswith(b"+OK"):
                    raise LoadError("no positive greeting")
                sock.sendall(b"QUIT\r\n")
                if not _read_line(sock, deadline).startswith(b"+OK"):
                    raise LoadError("QUIT not answered")
            finally:
                sock.close()
            cycles += 1
        end = time.monotonic()
        results.put(("ok", start, end, 0, cycles, time.process_time() - cpu0))
    except Exception as e:
        try:
            barrier.abort()
        except Exception:
            pass
        results.put(("error", repr(e)))


def pop3_cycles(port, clients, seconds, max_cycles=100000):
    """Greeting and QUIT cycles, one new connection each, from `clients` processes."""
    ctx = mp.get_context("fork")
    barrier = ctx.Barrier(clients)
    results = ctx.Queue()
    procs = [ctx.Process(target=_cycle_worker, args=(port, barrier, seconds, max_cycles, results))
             for _ in range(clients)]
    for p in procs:
        p.start()
    out = _gather(procs, results, seconds + 60)
    start = min(r[1] for r in out)
    end = max(r[2] for r in out)
    return dict(cycles=sum(r[4] for r in out), seconds=end - start,
                client_cpu=sum(r[5] for r in out))


class IdleSessions:
    """Sessions opened one after another, each waiting after its greeting."""

    def __init__(self):
        self.socks = []

    def open(self, port, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        for _ in range(count):
            sock = _connect(port, 10)
            self.socks.append(sock)
            if not _read_line(sock, deadline).startswith(b"+OK"):
                raise LoadError("idle session got no greeting")

    def close(self):
        for sock in self.socks:
            sock.close()
        self.socks = []


def busy_retrieve(port, sessions, number, stall=0.0, rcvbuf=0, timeout=120.0):
    """`sessions` logged-in sessions send RETR `number` at the same moment and,
    after `stall` seconds of reading nothing, read their replies as fast as
    they come. A small `rcvbuf` keeps the kernel from taking in what the
    client does not read. Returns the bytes received per session."""
    deadline = time.monotonic() + timeout
    socks = []
    try:
        for _ in range(sessions):
            sock = _connect(port, 10, rcvbuf)
            socks.append(sock)
            _login(sock, deadline)
        sel = selectors.DefaultSelector()
        state = {}
        for sock in socks:
            sock.sendall(b"RETR %d\r\n" % number)
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ)
            state[sock] = [0, b""]
        time.sleep(stall)
        pending = len(socks)
        while pending:
            if time.monotonic() > deadline:
                raise LoadError("{} retrievals not complete in time".format(pending))
            for key, _ in sel.select(0.01):
                sock = key.fileobj
                chunk = sock.recv(RECV)
                if not chunk:
                    raise LoadError("a busy session was closed")
                st = state[sock]
                st[0] += len(chunk)
                st[1] = (st[1] + chunk[-5:])[-5:]
                if st[1] == END:
                    sel.unregister(sock)
                    pending -= 1
        sel.close()
        return [state[s][0] for s in socks]
    finally:
        for sock in socks:
            sock.close()

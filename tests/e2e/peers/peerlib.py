"""Fixtures for the suites that run the proxy against real mail software.

Everything runs on 127.0.0.1 with ports the kernel hands out, inside one
temporary folder per suite that is removed at the end; every process started
here is stopped at the end, also when a check fails, and every wait is bounded.
"""

import argparse
import atexit
import ctypes
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

import mailmodel

SKIPPED = 77
CRLF = b"\r\n"

DOVECOT = "/usr/sbin/dovecot"
DOVECOT_IMAP = "/usr/lib/dovecot/imap"
SMTP_SINK = "/usr/sbin/smtp-sink"


class Skip(Exception):
    """A peer this suite needs is not installed."""


class CheckFailed(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise CheckFailed("{}: {}".format(what, describe_difference(actual, expected)))


def describe_difference(actual, expected):
    if isinstance(actual, (bytes, bytearray)) and isinstance(expected, (bytes, bytearray)):
        at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                  min(len(actual), len(expected)))
        lo = max(0, at - 60)
        return "differs at byte {} (lengths {} and {} expected)\n  got:      {!r}\n  expected: {!r}".format(
            at, len(actual), len(expected), actual[lo:at + 80], expected[lo:at + 80])
    return "got {!r}, expected {!r}".format(actual, expected)


def check_lines_kept(lines, original, added):
    """Every original line arrives, in order; the only other lines are `added` ones
    and empty ones."""
    at = 0
    extra = []
    for line in lines:
        if at < len(original) and line == original[at]:
            at += 1
        elif line != b"":
            extra.append(line)
    check(at == len(original), "line {!r} of the message was lost or changed; got {!r}".format(
        original[at] if at < len(original) else None, lines))
    check_equal(extra, list(added), "lines the proxy added")


def require_programs(*paths):
    for path in paths:
        if not os.access(path, os.X_OK):
            raise Skip("{} is not installed".format(path))


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", default=None)
    parser.add_argument("-k", dest="only", default=None, help="run only cases whose name holds this")
    return parser.parse_args()


def run_suite(name, cases):
    """Runs the cases (name, function(args, workspace)) and exits with the result."""
    args = parse_args()
    passed = failed = skipped = 0
    for case_name, case in cases:
        if args.only and args.only not in case_name:
            continue
        ws = Workspace("{}-{}".format(name, case_name))
        started = time.monotonic()
        try:
            case(args, ws)
            passed += 1
            print("PASS {} ({:.1f} s)".format(case_name, time.monotonic() - started), flush=True)
        except Skip as e:
            skipped += 1
            print("SKIP {}: {}".format(case_name, e), flush=True)
        except Exception:
            failed += 1
            print("FAIL {}".format(case_name), flush=True)
            traceback.print_exc()
            ws.dump_logs()
        finally:
            ws.close()
    print("{} passed, {} failed, {} skipped".format(passed, failed, skipped))
    if failed:
        sys.exit(1)
    if skipped and not passed:
        sys.exit(SKIPPED)
    sys.exit(0)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_ports():
    """Local TCP ports in the listening state, from the kernel's table."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    cols = row.split()
                    if cols[3] == "0A":
                        ports.add(int(cols[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed("timed out after {} s waiting for {}".format(timeout, what))
        time.sleep(0.05)


def wait_listening(ports, timeout, what, proc=None):
    def ready():
        if proc is not None and proc.poll() is not None:
            raise CheckFailed("{} exited with {} before listening".format(what, proc.returncode))
        return set(ports) <= listening_ports()
    wait_until(ready, timeout, "{} to listen on {}".format(what, sorted(ports)))


def mail_user():
    """The unprivileged account the peers run mail access as."""
    if os.getuid() != 0:
        return pwd.getpwuid(os.getuid())
    return pwd.getpwnam("nobody")


_workspaces = []
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A suite killed outright (a ctest time-out) must not leave peers behind.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


# A SIGTERM runs the clean-up like a normal exit.
signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))


@atexit.register
def _close_all():
    for ws in list(_workspaces):
        ws.close()


class Workspace:
    """A temporary folder and the processes started in it."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix="mavo-peers-{}-".format(name))
        # The mail peers drop privileges and must still reach their files here.
        os.chmod(self.root, 0o755)
        self.procs = []
        self.logs = []
        _workspaces.append(self)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def spawn(self, argv, log_name, env=None, account=None):
        log_path = self.path(log_name)
        # Started as the account itself: a process that changes its own user
        # loses the signal that stops it with its parent.
        switch = {}
        if account is not None and os.getuid() == 0:
            switch = dict(user=account.pw_uid, group=account.pw_gid, extra_groups=[])
        log = open(log_path, "ab")
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=env, start_new_session=True,
                                    preexec_fn=_die_with_parent, **switch)
        finally:
            log.close()
        self.procs.append(proc)
        self.logs.append(log_path)
        return proc

    def stop(self, proc, timeout=5.0):
        """SIGTERM, then SIGKILL to its process group when it lingers. Returns the exit code."""
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                proc.wait(5)
        return proc.returncode

    def dump_logs(self):
        for proc in self.procs:
            code = proc.poll()
            if code is not None:
                how = "signal {}".format(-code) if code < 0 else "status {}".format(code)
                print("--- {} ended early with {}".format(os.path.basename(proc.args[0]), how))
        for path in self.logs:
            try:
                with open(path, "rb") as f:
                    data = f.read()[-4000:]
            except OSError:
                continue
            print("--- {} (last bytes)\n{}".format(path, data.decode("utf-8", "replace")))

    def close(self):
        if self not in _workspaces:
            return
        _workspaces.remove(self)
        for proc in reversed(self.procs):
            try:
                self.stop(proc)
            except Exception:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


# --- generated mail -----------------------------------------------------------

def make_message(n, subject, extra_headers=(), body=b"", folded=False):
    """A message in Maildir form (LF line ends)."""
    lines = [
        b"Return-Path: <sender@example.org>",
        b"Received: from relay.example.org (relay.example.org [192.0.2.1])",
        b"\tby mx.example.net with ESMTP id " + str(n).encode() + b";",
        b"\tMon, 2 Jan 2023 10:00:00 +0000",
        b"Message-ID: <msg" + str(n).encode() + b"@example.org>",
        b"From: Sender <sender@example.org>",
        b"To: Alice <alice@example.net>",
        b"Subject: " + subject,
        b"Date: Mon, 2 Jan 2023 10:00:0" + str(n % 10).encode() + b" +0000",
    ]
    if folded:
        lines += [
            b"X-Folded: first part of a long value",
            b"  second part after two blanks",
            b"\tthird part after a tab",
        ]
    lines += list(extra_headers)
    return b"\n".join(lines) + b"\n\n" + body


def long_body(size):
    """About `size` bytes of body lines, some starting with a full stop."""
    out = []
    total = 0
    i = 0
    while total < size:
        line = b"%06d The quick brown fox jumps over the lazy dog, line after line." % i
        if i % 997 == 0:
            line = b"." + line  # dot-stuffed on the wire
        out.append(line)
        total += len(line) + 1
        i += 1
    return b"\n".join(out) + b"\n"


def pop3_wire(maildir_text):
    """The message as a POP3 server sends it after its status line."""
    text = maildir_text.replace(b"\n", CRLF)
    lines = text.split(CRLF)
    if text.endswith(CRLF):
        lines.pop()
    out = b"".join((b"." + l if l.startswith(b".") else l) + CRLF for l in lines)
    return out + b"." + CRLF


# --- Dovecot ------------------------------------------------------------------

def dovecot_home(ws, messages, user, password):
    """Dovecot's folder: a Maildir of the messages and a password file, owned
    by the mail user. Returns the folder and the account."""
    base = ws.path("dovecot")
    maildir = os.path.join(base, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    for i, text in enumerate(messages):
        # Delivery time in the name keeps the order Dovecot numbers them in.
        with open(os.path.join(maildir, "cur", "{}.M{}P1.mavo:2,".format(1000000 + i, i)), "wb") as f:
            f.write(text)
    account = mail_user()
    for dirpath, _, filenames in os.walk(base):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
            os.chown(name, account.pw_uid, account.pw_gid)
    with open(os.path.join(base, "passwd"), "wb") as f:
        f.write(user + b":{PLAIN}" + password + b"\n")
    os.chmod(os.path.join(base, "passwd"), 0o644)
    return base, account


class Dovecot:
    """A POP3 server of our own configuration serving a Maildir; with `imap` it
    serves the same Maildir over IMAP on `imap_port` too."""

    def __init__(self, ws, messages, user=b"alice", password=b"wonder4land", imap=False):
        require_programs(DOVECOT)
        if imap:
            require_programs(DOVECOT_IMAP)
        self.ws = ws
        self.user = user
        self.password = password
        self.port = free_port()
        self.imap_port = free_port() if imap else None
        base, account = dovecot_home(ws, messages, user, password)
        conf = os.path.join(base, "dovecot.conf")
        with open(conf, "w") as f:
            text = DOVECOT_CONF.format(base=base, port=self.port, uid=account.pw_uid,
                                       gid=account.pw_gid)
            if imap:
                text = with_imap(text, self.imap_port, 0)
            f.write(text)
        self.conf = conf
        self.proc = ws.spawn([DOVECOT, "-F", "-c", conf], "dovecot.out")
        ws.logs.append(os.path.join(base, "dovecot.log"))
        wait_listening([p for p in (self.port, self.imap_port) if p], 15, "dovecot", self.proc)


IMAP_CONF = """
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {tls_port}
    ssl = yes
  }}
}}
"""


def with_imap(conf, port, tls_port):
    """A Dovecot configuration that serves IMAP too (TLS from the first byte on
    `tls_port`, none when it is 0)."""
    return (conf.replace("protocols = pop3\n", "protocols = pop3 imap\n") +
            IMAP_CONF.format(port=port, tls_port=tls_port))


DOVECOT_CONF = """\
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
first_valid_uid = 0
first_valid_gid = 0
mail_location = maildir:{base}/Maildir
mail_max_userip_connections = 100
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {base}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={base}/home
}}
# Wrong passwords are tested on purpose: no growing penalty delay for them.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
}}
"""


class Pop3Raw:
    """A POP3 client that keeps every byte the server sent."""

    def __init__(self, port, timeout=30.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.timeout = timeout
        self.buf = b""
        self.greeting = self.read_line()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self, deadline):
        if time.monotonic() > deadline:
            raise CheckFailed("POP3 reply not complete in time; have {!r}".format(self.buf[-200:]))
        data = self.sock.recv(1 << 16)
        if not data:
            raise CheckFailed("connection closed; have {!r}".format(self.buf[-200:]))
        self.buf += data

    def read_line(self):
        deadline = time.monotonic() + self.timeout
        while CRLF not in self.buf:
            self._fill(deadline)
        line, self.buf = self.buf.split(CRLF, 1)
        return line + CRLF

    def send(self, data):
        self.sock.sendall(data)

    def command(self, line):
        self.send(line + CRLF)
        return self.read_line()

    def multiline(self, line):
        """The whole reply: status line, then for +OK the data up to the end line."""
        self.send(line + CRLF)
        return self.read_multiline()

    def read_multiline(self):
        """The next whole multi-line reply, for a command already sent."""
        status = self.read_line()
        if not status.startswith(b"+OK"):
            return status
        deadline = time.monotonic() + self.timeout
        data = bytearray(status)
        data += self.buf
        self.buf = b""
        search = len(status) - 2
        while True:
            at = data.find(b"\r\n.\r\n", search)
            if at >= 0:
                end = at + 5
                self.buf = bytes(data[end:])
                return bytes(data[:end])
            search = max(len(status) - 2, len(data) - 4)
            self._fill(deadline)
            data += self.buf
            self.buf = b""

    def login(self, user, password):
        r1 = self.command(b"USER " + user)
        r2 = self.command(b"PASS " + password)
        return r1, r2


def retrieve_all(port, user, password, count):
    """Raw RETR replies of messages 1..count in one session."""
    with Pop3Raw(port) as c:
        _, r = c.login(user, password)
        check(r.startswith(b"+OK"), "login failed: {!r}".format(r))
        out = [c.multiline(b"RETR %d" % i) for i in range(1, count + 1)]
        c.command(b"QUIT")
        return out


# --- Postfix's smtp-sink --------------------------------------------------------

class SmtpSink:
    """An SMTP server that stores each message it accepts in a file of its own."""

    def __init__(self, ws, options=()):
        require_programs(SMTP_SINK)
        self.dir = tempfile.mkdtemp(prefix="sink-", dir=ws.root)
        account = mail_user()
        os.chown(self.dir, account.pw_uid, account.pw_gid)
        self.port = free_port()
        self.proc = ws.spawn([SMTP_SINK, "-d", self.dir + "/%M."] +
                             list(options) + ["127.0.0.1:{}".format(self.port), "100"],
                             "smtp-sink.out", account=account)
        wait_listening([self.port], 15, "smtp-sink", self.proc)

    def dumps(self):
        out = []
        for name in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, name), "rb") as f:
                out.append(f.read())
        return out

    def wait_messages(self, count, timeout=20):
        """The stored messages once `count` complete ones are there."""
        def complete():
            dumps = self.dumps()
            if len(dumps) >= count and all(d.endswith(b"\n\n") for d in dumps):
                return dumps
            return None
        return [SinkMessage(d) for d in wait_until(complete, timeout, "{} stored messages".format(count))]


class SinkMessage:
    """One stored message: the sink's own records and the lines the client sent."""

    def __init__(self, dump):
        lines = dump.split(b"\n")
        self.records = {}
        i = 0
        while i < len(lines):
            name, _, value = lines[i].partition(b": ")
            if name == b"Received":
                i += 1
                while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
                    i += 1
                break
            self.records.setdefault(name, []).append(value)
            i += 1
        # The sink ends every message with one empty line of its own.
        check(dump.endswith(b"\n\n"), "stored message is incomplete")
        self.text = b"\n".join(lines[i:])[:-1]

    def record(self, name):
        return self.records.get(name, [None])[0]


def data_bytes(message):
    """What a client sends after DATA: the message dot-stuffed, then the end line."""
    text = message if message.endswith(CRLF) else message + CRLF
    lines = text.split(CRLF)[:-1]
    return b"".join((b"." + l if l.startswith(b".") else l) + CRLF for l in lines) + b"." + CRLF


class SmtpRaw:
    """An SMTP client that sends commands and message bytes in the pieces it is given."""

    def __init__(self, port, timeout=30.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = b""
        self.greeting = self.reply()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def reply(self):
        """One whole reply (all its lines); fails when none comes within the time-out."""
        deadline = time.monotonic() + self.timeout
        lines = []
        while True:
            while CRLF not in self.buf:
                if time.monotonic() > deadline:
                    raise CheckFailed("no SMTP reply in time; have {!r}".format(self.buf))
                data = self.sock.recv(4096)
                if not data:
                    raise CheckFailed("connection closed before a reply; have {!r}".format(self.buf))
                self.buf += data
            line, self.buf = self.buf.split(CRLF, 1)
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                return b"\r\n".join(lines)

    def command(self, line):
        self.sock.sendall(line + CRLF)
        return self.reply()

    def send_pieces(self, pieces, pause=0.15):
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(pause)
            self.sock.sendall(piece)

    def submit(self, sender, recipient, message, pieces=None, pause=0.15):
        """One transaction; `pieces` splits the DATA bytes. Returns the final reply."""
        check(self.command(b"MAIL FROM:<" + sender + b">").startswith(b"250"), "MAIL refused")
        check(self.command(b"RCPT TO:<" + recipient + b">").startswith(b"250"), "RCPT refused")
        r = self.command(b"DATA")
        check(r.startswith(b"354"), "DATA refused: {!r}".format(r))
        self.send_pieces(pieces or [data_bytes(message)], pause)
        return self.reply()


def sink_form(wire_text):
    """A message as the sink stores it: line ends as LF, ending with one."""
    text = wire_text
    if not text.endswith(CRLF):
        text += CRLF
    return text.replace(CRLF, b"\n")


# --- the proxy ------------------------------------------------------------------

REGISTRY_SECTION = b"SOFTWARE\\Quillon\\Mavo"
COUNTERS = ("MessagesIn", "MessagesOut", "BytesIn", "BytesOut", "CutData", "FilteredData",
            "ConnectionsCount")


class ServerEntry:
    def __init__(self, protocol, server_port, name=b"", user=b"", password=b"", host=b"127.0.0.1"):
        self.protocol = protocol
        self.server_port = server_port
        self.name = name
        self.user = user
        self.password = password
        self.host = host
        self.local_port = free_port()

    def stored(self):
        fields = [str(self.local_port).encode(), str(self.server_port).encode(),
                  str(self.protocol).encode(), self.host, self.name]
        if self.user:
            fields += [mailmodel.reverse_bits(self.user), mailmodel.reverse_bits(self.password)]
        return mailmodel.SEP.join(fields)


def ini_text(sections):
    out = b""
    for section, entries in sections:
        out += b"[" + section + b"]\n"
        for key, value in entries:
            out += key + b"=" + value + b"\n"
    return out


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


class Proxy:
    """build/rozediz in console mode over a registry and profile of our own."""

    def __init__(self, ws, build_dir, servers, filters=(), common=(), schema=()):
        self.binary = os.path.join(build_dir, "rozediz")
        if not os.access(self.binary, os.X_OK):
            raise CheckFailed("the proxy is not built: {} is missing".format(self.binary))
        self.ws = ws
        self.servers = servers
        home = ws.path("home")
        runtime = ws.path("runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.registry = ws.path("registry.ini")
        self.profile = ws.path("profile.ini")
        write_private(self.registry, ini_text([(REGISTRY_SECTION, [
            (b"ProfilePath", self.profile.encode()), (b"StoreVersion", b"1")])]))
        default = [(b"ServersCount", str(len(servers)).encode())]
        default += [(b"Server%d" % i, s.stored()) for i, s in enumerate(servers)]
        default += [(b"FiltersCount", str(len(filters)).encode())]
        default += [(b"Filter%d" % i, f.stored()) for i, f in enumerate(filters)]
        default += list(schema)
        write_private(self.profile, ini_text([
            (b"Common", [(b"Enabled", b"1"), (b"LocalConnOnly", b"1")] + list(common)),
            (b"default", default)]))
        env = dict(os.environ)
        env.update({"MAVO_REGISTRY": self.registry, "MAVO_RUNTIME_DIR": runtime, "HOME": home,
                    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_RUNTIME_DIR": runtime})
        # In a sanitizer build any finding stops the proxy, so the case fails.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
        self.proc = ws.spawn([self.binary, "-c"], "rozediz.out", env=env)
        wait_listening([s.local_port for s in servers], 20, "rozediz", self.proc)

    def port(self, index=0):
        return self.servers[index].local_port

    def counters(self):
        with open(self.profile, "rb") as f:
            text = f.read()
        section = None
        values = {}
        for line in text.split(b"\n"):
            line = line.strip()
            if line.startswith(b"[") and line.endswith(b"]"):
                section = line[1:-1]
            elif section == b"Common" and b"=" in line:
                key, value = line.split(b"=", 1)
                values[key.strip().decode("latin-1")] = value.strip()
        return {k: int(values.get(k, b"0") or b"0") for k in COUNTERS}

    def wait_counters(self, expected, timeout=10):
        """The counters once they reach the expected values (or the last seen on time-out)."""
        last = {}

        def reached():
            nonlocal last
            try:
                last = self.counters()
            except (OSError, ValueError):
                return False
            return all(last.get(k) == v for k, v in expected.items())
        try:
            wait_until(reached, timeout, "counters")
        except CheckFailed:
            pass
        for key, value in expected.items():
            check_equal(last.get(key), value, "counter " + key)
        return last

    def stop(self, limit=3.0):
        """Stops the proxy with SIGTERM; it must go within `limit` seconds and exit cleanly."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.ws.stop(self.proc)
            raise CheckFailed("rozediz did not exit within {} s of SIGTERM".format(limit))
        check_equal(code, 0, "rozediz exit status after SIGTERM")
        return time.monotonic() - started


def status_variants(expected):
    """The expected text, and the same with the status line passed unchanged.

    The status line that starts a retrieved message goes through the header
    rebuild too, which leaves it with ": " appended; a proxy that keeps it as it
    came is just as acceptable.
    """
    first, sep, rest = expected.partition(CRLF)
    if first.endswith(b": "):
        return [expected, first[:-2] + sep + rest]
    return [expected]

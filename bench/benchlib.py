"""Peers, process figures and statistics for the side-by-side benchmarks.

The mail peers (Dovecot, the proxy itself) and the workspace that cleans up
every process come from the peer suites' fixtures; this module adds the
general-purpose relays (socat, haproxy), iperf3, smtp-sink without storage,
and readings of CPU time and resident size from /proc.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e", "peers"))

import mailmodel as mm  # noqa: E402
import peerlib  # noqa: E402

SOCAT = "/usr/bin/socat"
HAPROXY = "/usr/sbin/haproxy"
IPERF3 = "/usr/bin/iperf3"
SMTP_SOURCE = "/usr/sbin/smtp-source"

# Dovecot as the peer suites configure it allows 100 sessions per user and
# address and 100 processes per service; the memory figures open more. Its
# login processes are kept for many clients (its high-performance mode): one
# new process per connection would take milliseconds and hide what a relay
# adds to connection setup.
_MORE_SESSIONS = """\
default_process_limit = 1200
default_client_limit = 5000
default_vsz_limit = 0
service pop3-login {{
  service_count = 0
  process_min_avail = 2
  client_limit = 2000
}}
service pop3 {{
  process_limit = 1200
}}
"""


def raise_fd_limit():
    """Lets this process and the peers it starts hold thousands of sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def start_dovecot(ws, messages):
    base = peerlib.DOVECOT_CONF
    peerlib.DOVECOT_CONF = base.replace("mail_max_userip_connections = 100",
                                        "mail_max_userip_connections = 5000") + _MORE_SESSIONS
    try:
        return peerlib.Dovecot(ws, messages)
    finally:
        peerlib.DOVECOT_CONF = base


class Peer:
    """One long-running process listening on a port of its own."""

    def __init__(self, ws, argv, log_name, port, account=None):
        self.port = port
        self.proc = ws.spawn(argv, log_name, account=account)
        peerlib.wait_listening([port], 15, log_name, self.proc)

    @property
    def pid(self):
        return self.proc.pid


def start_socat(ws, target_port, tag):
    port = peerlib.free_port()
    peerlib.require_programs(SOCAT)
    # Without nodelay socat's 8 KB pieces meet the client's delayed ACKs and
    # small messages wait 40 ms each: nobody would relay mail like that.
    return Peer(ws, [SOCAT, "TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay".format(port),
                     "TCP:127.0.0.1:{},nodelay".format(target_port)], "socat-{}.out".format(tag), port)


def start_floor_relay(ws, build_dir, target_port, tag, forking=False):
    """The bare relay built with the benchmarks: the floor under any relay of
    one thread. `forking` serves each connection in a process of its own."""
    port = peerlib.free_port()
    argv = [os.path.join(build_dir, "bench", "floor_relay")] + (["--fork"] if forking else [])
    return Peer(ws, argv + [str(port), str(target_port)],
                "floor-{}{}.out".format(tag, "-fork" if forking else ""), port)


HAPROXY_CONF = """\
global
  nbthread 1
  maxconn 5000
defaults
  mode tcp
  timeout connect 10s
  timeout client 120s
  timeout server 120s
"""


class Haproxy:
    """haproxy in TCP mode, one listener per target, one thread like the proxy."""

    def __init__(self, ws, targets):
        peerlib.require_programs(HAPROXY)
        self.ports = {}
        conf = HAPROXY_CONF
        for tag, target in targets.items():
            port = peerlib.free_port()
            self.ports[tag] = port
            conf += ("listen {tag}\n  bind 127.0.0.1:{port}\n  server s 127.0.0.1:{target}\n"
                     .format(tag=tag, port=port, target=target))
        path = ws.path("haproxy.cfg")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = ws.spawn([HAPROXY, "-db", "-f", path], "haproxy.out")
        peerlib.wait_listening(list(self.ports.values()), 15, "haproxy", self.proc)

    @property
    def pid(self):
        return self.proc.pid


def start_iperf3(ws):
    peerlib.require_programs(IPERF3)
    port = peerlib.free_port()
    return Peer(ws, [IPERF3, "-s", "-B", "127.0.0.1", "-p", str(port)], "iperf3.out", port)


def start_smtp_sink(ws):
    """smtp-sink that stores nothing, so disk writes do not set the pace."""
    peerlib.require_programs(peerlib.SMTP_SINK)
    port = peerlib.free_port()
    return Peer(ws, [peerlib.SMTP_SINK, "127.0.0.1:{}".format(port), "1024"], "smtp-sink.out",
                port, account=peerlib.mail_user())


def start_idle_server(ws):
    """A POP3 greeting server that keeps any number of idle sessions open cheaply."""
    port = peerlib.free_port()
    return Peer(ws, [sys.executable, os.path.join(HERE, "idle_server.py"), str(port)],
                "idle-server.out", port)


# Twenty filters per protocol, of every kind a user sets up, several with
# patterns that match the generated mail and several that never do.
def filter_schema():
    filters = []
    for proto in (mm.POP3, mm.SMTP):
        filters += [
            mm.Filter(proto, mm.ADD, b"X-Mavo", b"checked"),
            mm.Filter(proto, mm.ADD, b"X-Filtered-By", b"mavo bench"),
            mm.Filter(proto, mm.SET, b"X-Priority", b"3"),
            mm.Filter(proto, mm.SET, b"^x-mailer", b"mavo", flags=mm.SUBSTRING | mm.IGNORE_CASE),
            mm.Filter(proto, mm.DELETE, b"x-spam", flags=mm.SUBSTRING | mm.IGNORE_CASE),
            mm.Filter(proto, mm.DELETE, b"X-Tracking-Id"),
            mm.Filter(proto, mm.DELETE, b"-level$", flags=mm.SUBSTRING | mm.IGNORE_CASE),
            mm.Filter(proto, mm.RENAME, b"X-Old-Name", b"X-New-Name"),
            mm.Filter(proto, mm.RENAME, b"^x-original-", b"X-Was", flags=mm.SUBSTRING | mm.IGNORE_CASE),
            mm.Filter(proto, mm.RENAME, b"Organisation", b"Organization"),
            mm.Filter(proto, mm.EXTRACT, b"Subject", b"X-Tag:", marker=b"#", cut=True),
            mm.Filter(proto, mm.EXTRACT, b"Subject", b"X-Label:", marker=b"@", cut=False),
            mm.Filter(proto, mm.KEEP, b"^X-Keep", flags=mm.SUBSTRING | mm.IGNORE_CASE),
            mm.Filter(proto, mm.KEEP, b"List-Id"),
            mm.Filter(proto, mm.SET, b"Reply-To", b"<bench@example.org>"),
            mm.Filter(proto, mm.DELETE, b"X-Never-Present"),
            mm.Filter(proto, mm.ADD, b"X-Checked-Twice", b"yes"),
            mm.Filter(proto, mm.DELETE, b"Subject", flags=mm.DISABLED),
            mm.Filter(proto, mm.COMMAND, b"NOOP-NEVER-SENT", b"x"),
            mm.Filter(proto, mm.SET, b"X-Bench-Run", b"1", flags=mm.SUBSTRING),
        ]
    return filters


def bench_headers(n):
    """Header lines the schema acts on: some deleted, renamed, tagged or kept."""
    return [
        b"X-Spam-Level: ***",
        b"X-Spam-Status: No, score=1.2",
        b"X-Mailer: Bench Mailer 1.0",
        b"X-Old-Name: kept value " + str(n).encode(),
        b"X-Original-To: alice@example.net",
        b"X-Tracking-Id: " + str(n * 7919).encode(),
        b"List-Id: <bench.example.org>",
        b"X-Keep-This: yes",
        b"Organisation: Example",
    ]


def bench_message(n, size):
    return peerlib.make_message(n, b"#tag" + str(n % 7).encode() + b" weekly report @label",
                                bench_headers(n), peerlib.long_body(size), folded=True)


def start_proxy(ws, build_dir, servers):
    return peerlib.Proxy(ws, build_dir, servers, filters=filter_schema())


# --- readings from /proc ------------------------------------------------------

def cpu_ns(pid):
    """CPU time (user and system) of every thread of the process, in ns.

    The scheduler's own sum per thread: the same time as utime+stime of
    /proc/<pid>/stat, without its 10 ms ticks.
    """
    total = 0
    try:
        tasks = os.listdir("/proc/{}/task".format(pid))
    except OSError:
        return _stat_cpu_ns(pid)
    for tid in tasks:
        try:
            with open("/proc/{}/task/{}/schedstat".format(pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return _stat_cpu_ns(pid)
    return total


def settle(pid, idle_ns=2_000_000, step=0.1, limit=3.0, reader=None):
    """Waits (bounded) until the process spends under `idle_ns` of CPU per
    `step`, so that closing the last figure's sessions is not charged to the
    next one."""
    reader = reader or cpu_ns
    deadline = time.monotonic() + limit
    last = reader(pid)
    while time.monotonic() < deadline:
        time.sleep(step)
        now = reader(pid)
        if now - last < idle_ns:
            return True
        last = now
    return False


def cpu_ns_with_children(pid):
    """CPU time of a server that forks a child per connection (socat): its own
    and that of every child it has waited for, in ns (clock-tick resolution)."""
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))
    return ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def wait_children_gone(pid, limit=3.0):
    """Waits (bounded) until a forking server has reaped all its children, so
    that their CPU time is in its counts."""
    deadline = time.monotonic() + limit
    path = "/proc/{0}/task/{0}/children".format(pid)
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if not f.read().split():
                    return True
        except OSError:
            return False
        time.sleep(0.05)
    return False


def _stat_cpu_ns(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def reschedule_interrupts():
    """Rescheduling interrupts taken so far on all CPUs of the machine."""
    with open("/proc/interrupts") as f:
        for line in f:
            name, _, counts = line.strip().partition(":")
            if name == "RES":
                return sum(int(x) for x in counts.split() if x.isdigit())
    return 0


def memory_kb(pid, key):
    """VmRSS (resident now) or VmHWM (peak resident) of the process, in KB."""
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("{} not reported for process {}".format(key, pid))


# --- statistics ---------------------------------------------------------------

def summary(values):
    """Median and spread (max - min relative to the median, in per cent)."""
    values = [v for v in values if v is not None]
    if not values:
        return None, None
    med = statistics.median(values)
    spread = (max(values) - min(values)) / med * 100 if med else 0.0
    return med, spread


def which_missing(*paths):
    return [p for p in paths if not (os.access(p, os.X_OK) or shutil.which(p))]


def run_checked(argv, timeout):
    """Runs a client program to its end (bounded) and returns its output."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("{} failed with {}: {}".format(
            os.path.basename(argv[0]), done.returncode,
            (done.stderr or done.stdout)[-400:].decode("utf-8", "replace")))
    return done.stdout

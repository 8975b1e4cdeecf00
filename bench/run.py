#!/usr/bin/env python3
"""Side-by-side benchmarks: the real servers reached directly, through socat,
through haproxy in TCP mode and through rozediz with a 20-filter schema.

Usage: bench/run.py [--build-dir build-bench] [--quick] [--runs N] [--no-record]

Everything runs on 127.0.0.1 with ports from the kernel, in temporary folders;
every process started here is stopped at the end. Each figure is taken in
several rounds, the paths in a rotating order within a round; the table shows
the median, the spread (largest minus smallest, relative to the median) and
the ratio to the direct path from the same run.
"""

import argparse
import datetime
import glob
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache folders left in the source tree

import benchlib  # noqa: E402
import loadgen  # noqa: E402
from benchlib import peerlib  # noqa: E402

# "bare" is bench/floor_relay.cpp: a relay that does nothing but relay, the
# floor under what any relay of one thread can cost here. "bare-fork" is the
# same relay serving each connection in a process of its own, as socat does:
# set beside "bare", it shows what the one thread itself costs.
PATHS = ("direct", "socat", "haproxy", "bare", "bare-fork", "rozediz")
MB = 1_000_000


class Settings:
    def __init__(self, quick, runs):
        self.quick = quick
        self.runs = runs or (3 if quick else 5)
        self.memory_runs = 1 if quick else 3
        self.relay_seconds = 1 if quick else 3
        self.cycle_seconds = 1 if quick else 2
        self.small_count = 200
        self.large_count = 20
        self.huge_count = 10
        # Each client takes the 200 small messages, and the 20 large ones,
        # these many times over: a figure of a fraction of a second is mostly
        # the machine's noise.
        self.small_rounds = 1 if quick else 15
        self.large_rounds = 1 if quick else 3
        self.small_per_client = 40 if quick else 200
        self.large_per_client = 5 if quick else 20
        self.huge_per_client = 5 if quick else 10
        self.smtp_small = 100 if quick else 2000
        self.smtp_large = 8 if quick else 120
        self.clients = 4
        self.idle_sessions = 1000
        self.busy_sessions = 100
        self.bench_repetitions = 3 if quick else 5
        self.bench_min_time = "0.05" if quick else "0.2"


class Results:
    """Values per (figure, path) in the order the table shows them."""

    def __init__(self):
        self.values = {}
        self.units = {}
        self.order = []

    def add(self, figure, path, value, unit):
        key = (figure, path)
        if key not in self.values:
            self.values[key] = []
            self.order.append(key)
        self.units[figure] = unit
        self.values[key].append(value)

    def median(self, figure, path):
        return benchlib.summary(self.values.get((figure, path), []))[0]


# --- the figures ----------------------------------------------------------------

def relay_throughput(port, streams, seconds):
    argv = [benchlib.IPERF3, "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P", str(streams),
            "-J", "--connect-timeout", "5000"]
    # iperf3's server takes one test at a time and reopens its listening
    # socket between tests: a relay that connects in that moment is refused
    # or told it is busy, and its client sees that as a refusal, a closed
    # control socket, a write into a reset one, or (through rozediz, which
    # answers a refused connect with an error line) an unknown control
    # message. A few bounded retries, each one reported.
    for attempt in range(10):
        if attempt:
            print("  iperf3 retry {} through port {}: {}".format(attempt, port, error), flush=True)
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds + 60)
        report = json.loads(done.stdout or b"{}")
        received = report.get("end", {}).get("sum_received")
        if done.returncode == 0 and received:
            return received["bytes"] / received["seconds"] / MB
        error = report.get("error", done.stderr.decode("utf-8", "replace"))
        retried = ("busy", "closed unexpectedly", "refused", "Broken pipe", "unknown control message")
        if not any(word in error for word in retried):
            break
        time.sleep(0.2 * (attempt + 1))
    raise RuntimeError("iperf3 through port {} failed: {}".format(port, error))


def smtp_submit(port, message_file, count, sessions):
    started = time.monotonic()
    benchlib.run_checked([benchlib.SMTP_SOURCE, "-s", str(sessions), "-m", str(count), "-d",
                          "-F", message_file, "-M", "bench.example", "-f", "sender@example.org",
                          "-t", "alice@example.net", "127.0.0.1:{}".format(port)], 300)
    return count / (time.monotonic() - started)


class CpuMeter:
    """CPU time a process spends between start() and per(count), in µs per item.
    With `forking`, the process serves each connection in a child of its own
    (socat), and the children's time counts once they are reaped."""

    def __init__(self, pid, forking=False):
        self.pid = pid
        self.forking = forking
        self.reader = benchlib.cpu_ns_with_children if forking else benchlib.cpu_ns
        self.start_ns = None

    def start(self):
        if self.forking:
            benchlib.wait_children_gone(self.pid)
        benchlib.settle(self.pid, reader=self.reader)
        self.start_ns = self.reader(self.pid)

    def per(self, count):
        if self.forking:
            benchlib.wait_children_gone(self.pid)
        return (self.reader(self.pid) - self.start_ns) / 1000 / max(count, 1)


def throughput_round(cfg, res, ports, rnd):
    for streams in (1, 8):
        figure = "relay throughput, {} stream{}".format(streams, "s" if streams > 1 else "")
        for path in rotated(rnd):
            res.add(figure, path, relay_throughput(ports[path]["relay"], streams, cfg.relay_seconds), "MB/s")


def pop3_round(cfg, res, ports, meters, rnd):
    sets = [("10 KB", list(range(1, cfg.small_per_client + 1)) * cfg.small_rounds),
            ("1 MB", list(range(cfg.small_count + 1, cfg.small_count + cfg.large_per_client + 1)) *
             cfg.large_rounds)]
    for size, numbers in sets:
        for path in rotated(rnd):
            meter = meters.get(path)
            if meter:
                meter.start()
            interrupts = benchlib.reschedule_interrupts()
            r = loadgen.pop3_retrieve(ports[path]["pop3"], cfg.clients, numbers)
            interrupts = benchlib.reschedule_interrupts() - interrupts
            tag = "POP3 RETR {}, {} clients".format(size, cfg.clients)
            res.add(tag, path, r["messages"] / r["seconds"], "msg/s")
            res.add(tag + " (MB/s)", path, r["bytes"] / r["seconds"] / MB, "MB/s")
            if meter:
                res.add("CPU per POP3 message, {}".format(size), path, meter.per(r["messages"]), "µs")
            if size == "10 KB" and path != "direct":
                # A process woken on the other core is told so by an interrupt:
                # the price of a hand-over between cores, dear in a virtual machine.
                res.add("rescheduling interrupts per POP3 message, {}".format(size), path,
                        interrupts / r["messages"], "")
            if path == "direct":
                # The client's own cost, where it runs fastest: it must stay a
                # small share of a core, or it would set the pace.
                res.add("client CPU per POP3 message, {}".format(size), path,
                        r["client_cpu"] * 1e6 / r["messages"], "µs")
                res.add("client CPU share of wall time, {}".format(size), path,
                        r["client_cpu"] / r["seconds"] * 100, "% of a core")


def smtp_round(cfg, res, ports, files, rnd):
    for size, count in (("10 KB", cfg.smtp_small), ("1 MB", cfg.smtp_large)):
        for path in rotated(rnd):
            res.add("SMTP DATA {}, {} sessions".format(size, cfg.clients), path,
                    smtp_submit(ports[path]["smtp"], files[size], count, cfg.clients), "msg/s")


def cycle_round(cfg, res, ports, meters, rnd):
    for path in rotated(rnd):
        meter = meters.get(path)
        if meter:
            meter.start()
        r = loadgen.pop3_cycles(ports[path]["pop3"], cfg.clients, cfg.cycle_seconds)
        res.add("POP3 greeting + QUIT, {} clients".format(cfg.clients), path,
                r["cycles"] / r["seconds"], "cycles/s")
        if meter:
            res.add("CPU per POP3 connection", path, meter.per(r["cycles"]), "µs")
        if path == "direct":
            res.add("client CPU share of wall time, greeting + QUIT", path,
                    r["client_cpu"] / r["seconds"] * 100, "% of a core")


def linearity_round(cfg, res, ports, meter):
    """CPU of rozediz per message for 1 MB and 2 MB messages, one client."""
    first_large = cfg.small_count + 1
    first_huge = cfg.small_count + cfg.large_count + 1
    for size, numbers in (("1 MB", range(first_large, first_large + cfg.huge_per_client)),
                          ("2 MB", range(first_huge, first_huge + cfg.huge_per_client))):
        meter.start()
        r = loadgen.pop3_retrieve(ports["rozediz"]["pop3"], 1, list(numbers))
        res.add("CPU per POP3 message, {}, 1 client".format(size), "rozediz", meter.per(r["messages"]), "µs")


def rotated(rnd):
    k = rnd % len(PATHS)
    return PATHS[k:] + PATHS[:k]


# --- memory, each on a fresh server -----------------------------------------------

def proxy_entries(backends):
    return [peerlib.ServerEntry(1, backends["pop3"]), peerlib.ServerEntry(0, backends["smtp"]),
            peerlib.ServerEntry(3, backends["relay"]), peerlib.ServerEntry(1, backends["idle"])]


def fresh_proxy(build_dir, backends, name):
    ws = peerlib.Workspace(name)
    try:
        proxy = benchlib.start_proxy(ws, build_dir, proxy_entries(backends))
        time.sleep(0.2)
        return ws, proxy
    except BaseException:
        ws.close()
        raise


def memory_round(cfg, res, build_dir, backends):
    kb = 1024.0
    ws, proxy = fresh_proxy(build_dir, backends, "bench-relay-memory")
    try:
        pid = proxy.proc.pid
        res.add("resident size at start", "rozediz", benchlib.memory_kb(pid, "VmRSS") / kb, "MB")
        relay_throughput(proxy.port(2), 1, cfg.relay_seconds)
        res.add("peak resident size, one busy relay", "rozediz", benchlib.memory_kb(pid, "VmHWM") / kb, "MB")
    finally:
        ws.close()

    ws, proxy = fresh_proxy(build_dir, backends, "bench-idle-memory")
    holder = loadgen.IdleSessions()
    try:
        pid = proxy.proc.pid
        base = benchlib.memory_kb(pid, "VmRSS")
        half = cfg.idle_sessions // 2
        holder.open(proxy.port(3), half)
        time.sleep(0.2)
        at_half = benchlib.memory_kb(pid, "VmRSS")
        holder.open(proxy.port(3), cfg.idle_sessions - half)
        time.sleep(0.2)
        at_full = benchlib.memory_kb(pid, "VmRSS")
        res.add("resident size, {} idle sessions".format(half), "rozediz", at_half / kb, "MB")
        res.add("resident size, {} idle sessions".format(cfg.idle_sessions), "rozediz", at_full / kb, "MB")
        res.add("memory per idle session", "rozediz", (at_full - base) / cfg.idle_sessions, "KB")
        res.add("growth, {} vs {} idle sessions".format(cfg.idle_sessions, half), "rozediz",
                (at_full - base) / max(at_half - base, 1), "x")
    finally:
        holder.close()
        ws.close()

    # Clients that read at once, and clients that read nothing for a second
    # with small receive buffers: the proxy may queue some of the body for a
    # slow reader, never all of it.
    for stall, rcvbuf, how in ((0.0, 0, ""), (1.0, 16384, ", readers stalled 1 s")):
        ws, proxy = fresh_proxy(build_dir, backends, "bench-busy-memory")
        try:
            pid = proxy.proc.pid
            base = benchlib.memory_kb(pid, "VmRSS")
            received = loadgen.busy_retrieve(proxy.port(0), cfg.busy_sessions, cfg.small_count + 1, stall,
                                             rcvbuf)
            peak = benchlib.memory_kb(pid, "VmHWM")
            if min(received) < MB:
                raise loadgen.LoadError("a busy session received only {} bytes".format(min(received)))
            tag = "{} sessions retrieving 1 MB each{}".format(cfg.busy_sessions, how)
            res.add("peak resident size, " + tag, "rozediz", peak / kb, "MB")
            res.add("peak growth per session, " + tag, "rozediz", (peak - base) / cfg.busy_sessions, "KB")
        finally:
            ws.close()


# --- microbenchmarks -----------------------------------------------------------------

def microbenchmarks(cfg, build_dir):
    rows = []
    for binary in sorted(glob.glob(os.path.join(build_dir, "bench", "bench_*"))):
        if not os.access(binary, os.X_OK):
            continue
        out = benchlib.run_checked([binary, "--benchmark_format=json",
                                    "--benchmark_repetitions={}".format(cfg.bench_repetitions),
                                    "--benchmark_report_aggregates_only=true",
                                    "--benchmark_min_time={}".format(cfg.bench_min_time)], 600)
        runs = json.loads(out)["benchmarks"]
        by_name = {}
        for b in runs:
            by_name.setdefault(b["run_name"], {})[b.get("aggregate_name", "")] = b
        for name, aggs in by_name.items():
            med = aggs.get("median")
            if not med:
                continue
            cv = aggs.get("cv", {}).get("cpu_time")
            rate = med.get("bytes_per_second")
            rows.append((os.path.basename(binary), name, med["cpu_time"], med["time_unit"],
                         cv * 100 if cv is not None else None, rate / MB if rate else None))
    return rows


# --- output ------------------------------------------------------------------------

def fmt(value, unit=""):
    if value is None:
        return "—"
    if abs(value) >= 100:
        text = "{:.0f}".format(value)
    elif abs(value) >= 10:
        text = "{:.1f}".format(value)
    else:
        text = "{:.2f}".format(value)
    return text + (" " + unit if unit else "")


def table(res):
    lines = ["| figure | path | median | spread (max−min) | ratio to direct | runs |",
             "|---|---|---:|---:|---:|---:|"]
    for figure, path in res.order:
        values = res.values[(figure, path)]
        med, spread = benchlib.summary(values)
        ratio = None
        direct = res.median(figure, "direct")
        if path != "direct" and direct and (figure, "direct") in res.values and not figure.startswith(
                ("client CPU", "CPU ")):
            ratio = med / direct
        lines.append("| {} | {} | {} | {} | {} | {} |".format(
            figure, path, fmt(med, res.units[figure]),
            "{:.0f}%".format(spread) if len(values) > 1 else "—",
            "{:.2f}".format(ratio) if ratio is not None else "", len(values)))
    return lines


def micro_table(rows):
    lines = ["| binary | benchmark | CPU time (median) | spread (cv) | bytes/s |",
             "|---|---|---:|---:|---:|"]
    for binary, name, cpu, unit, cv, rate in rows:
        lines.append("| {} | {} | {} | {} | {} |".format(
            binary, name, fmt(cpu, unit), "{:.1f}%".format(cv) if cv is not None else "—",
            fmt(rate, "MB/s") if rate else ""))
    return lines


def targets(res, cfg):
    """(what, value text, target text, met) for every target that has a figure."""
    out = []

    def ratio(figure, path="rozediz"):
        d, p = res.median(figure, "direct"), res.median(figure, path)
        return p / d if d and p is not None else None

    def best_peer_ratio(figure):
        r = [ratio(figure, p) for p in ("socat", "haproxy")]
        r = [x for x in r if x is not None]
        return max(r) if r else None

    def least_peer_value(figure):
        v = [res.median(figure, p) for p in ("socat", "haproxy")]
        v = [x for x in v if x is not None]
        return min(v) if v else None

    def add(what, value, limit, higher_is_better, figure=None, unit="", peer_figure=None):
        if value is None:
            return
        met = value >= limit if higher_is_better else value < limit
        if figure:
            peer = best_peer_ratio(figure)
            peer_text = "{:.3f}".format(peer) if peer is not None else ""
            bare = ratio(figure, "bare")
            bare_text = "{:.3f}".format(bare) if bare is not None else ""
        else:
            peer = least_peer_value(peer_figure) if peer_figure else None
            peer_text = fmt(peer, unit) if peer is not None else ""
            bare = res.median(peer_figure, "bare") if peer_figure else None
            bare_text = fmt(bare, unit) if bare is not None else ""
        shown = "{:.3f}".format(value) if figure else fmt(value, unit)
        out.append((what, shown, ("≥ " if higher_is_better else "< ") + fmt(limit, unit), peer_text, bare_text,
                    met))

    n = cfg.clients
    for size, limit in (("10 KB", 0.90), ("1 MB", 0.92)):
        f = "POP3 RETR {}, {} clients".format(size, n)
        add("POP3 retrieval {}, ratio".format(size), ratio(f), limit, True, f)
    f = "POP3 greeting + QUIT, {} clients".format(n)
    add("POP3 connection setup, ratio", ratio(f), 0.50, True, f)
    for size, limit in (("10 KB", 0.65), ("1 MB", 0.80)):
        f = "SMTP DATA {}, {} sessions".format(size, n)
        add("SMTP submission {}, ratio".format(size), ratio(f), limit, True, f)
    f = "relay throughput, 1 stream"
    add("plain relay, one stream, ratio", ratio(f), 0.65, True, f)
    f = "CPU per POP3 message, 10 KB"
    add("CPU per POP3 message (10 KB)", res.median(f, "rozediz"), 25, False, unit="µs", peer_figure=f)
    f = "CPU per POP3 connection"
    add("CPU per POP3 connection", res.median(f, "rozediz"), 60, False, unit="µs", peer_figure=f)
    add("peak resident, one busy relay", res.median("peak resident size, one busy relay", "rozediz"), 8,
        False, unit="MB")
    add("resident, {} idle sessions".format(cfg.idle_sessions),
        res.median("resident size, {} idle sessions".format(cfg.idle_sessions), "rozediz"), 100, False,
        unit="MB")
    for how in ("", ", readers stalled 1 s"):
        tag = "peak growth per session, {} sessions retrieving 1 MB each{}".format(cfg.busy_sessions, how)
        add("no message body held (growth per busy session{})".format(how), res.median(tag, "rozediz"),
            1000, False, unit="KB")
    a = res.median("CPU per POP3 message, 1 MB, 1 client", "rozediz")
    b = res.median("CPU per POP3 message, 2 MB, 1 client", "rozediz")
    if a and b:
        add("linear: CPU per message, 2 MB vs 1 MB", b / a, 3.0, False, unit="x")
    add("linear: memory, {} vs {} idle sessions".format(cfg.idle_sessions, cfg.idle_sessions // 2),
        res.median("growth, {} vs {} idle sessions".format(cfg.idle_sessions, cfg.idle_sessions // 2),
                   "rozediz"), 3.0, False, unit="x")
    lines = ["| target | rozediz | wanted | best peer | bare relay | met |", "|---|---:|---:|---:|---:|---|"]
    for what, value, wanted, peer, bare, met in out:
        lines.append("| {} | {} | {} | {} | {} | {} |".format(what, value, wanted, peer, bare,
                                                              "yes" if met else "NO"))
    return lines


PEERS = ("socat", "haproxy", "bare")


def head_to_head(res, subject="rozediz", peers=PEERS):
    """`subject` against each peer round by round: the paths of a round run
    within a minute of each other, so the ratio of the two figures of one
    round is spared most of the machine's drift between rounds."""
    lines = ["| figure | " + " | ".join("vs " + p for p in peers) + " |",
             "|---|" + "---:|" * len(peers)]
    for figure, path in res.order:
        if path != subject or figure.startswith(("client CPU", "rescheduling")) or figure.endswith("(MB/s)"):
            continue
        lower_is_better = figure.startswith("CPU ")
        cells = []
        for peer in peers:
            ours, theirs = res.values.get((figure, subject), []), res.values.get((figure, peer), [])
            pairs = [(a, b) for a, b in zip(ours, theirs) if a and b]
            if not pairs:
                cells.append("")
                continue
            ratios = [b / a if lower_is_better else a / b for a, b in pairs]
            ahead = sum(1 for r in ratios if r > 1)
            cells.append("{:.2f} ({} of {})".format(benchlib.summary(ratios)[0], ahead, len(ratios)))
        if any(cells):
            lines.append("| {} | {} |".format(figure, " | ".join(cells)))
    return lines


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# --- main ------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(benchlib.SOURCE_DIR, "build-bench"))
    parser.add_argument("--quick", action="store_true", help="a run of about a minute")
    parser.add_argument("--runs", type=int, default=0, help="rounds per figure")
    parser.add_argument("--no-record", action="store_true", help="do not append to bench/RESULTS.md")
    parser.add_argument("--record", action="store_true", help="append a quick run to bench/RESULTS.md too")
    args = parser.parse_args()
    cfg = Settings(args.quick, args.runs)
    build_dir = os.path.abspath(args.build_dir)
    missing = benchlib.which_missing(os.path.join(build_dir, "rozediz"), peerlib.DOVECOT, peerlib.SMTP_SINK,
                                     benchlib.SMTP_SOURCE, benchlib.SOCAT, benchlib.HAPROXY, benchlib.IPERF3,
                                     os.path.join(build_dir, "bench", "floor_relay"))
    if missing:
        sys.exit("missing: {} (run `make bench`, which builds and installs them)".format(", ".join(missing)))
    benchlib.raise_fd_limit()
    started = time.monotonic()
    load_before = load_average()
    print("load average before: {}".format(load_before), flush=True)

    ws = peerlib.Workspace("bench")
    res = Results()
    try:
        messages = ([benchlib.bench_message(i, 10_000) for i in range(cfg.small_count)] +
                    [benchlib.bench_message(i, 1_000_000) for i in range(cfg.large_count)] +
                    [benchlib.bench_message(i, 2_000_000) for i in range(cfg.huge_count)])
        dovecot = benchlib.start_dovecot(ws, messages)
        sink = benchlib.start_smtp_sink(ws)
        iperf = benchlib.start_iperf3(ws)
        idle = benchlib.start_idle_server(ws)
        backends = {"pop3": dovecot.port, "smtp": sink.port, "relay": iperf.port, "idle": idle.port}
        socats = {k: benchlib.start_socat(ws, v, k) for k, v in backends.items() if k != "idle"}
        bare = {k: benchlib.start_floor_relay(ws, build_dir, v, k) for k, v in backends.items() if k != "idle"}
        bare_fork = {k: benchlib.start_floor_relay(ws, build_dir, v, k, forking=True)
                     for k, v in backends.items() if k != "idle"}
        haproxy = benchlib.Haproxy(ws, {k: v for k, v in backends.items() if k != "idle"})
        proxy_ws = peerlib.Workspace("bench-proxy")
        proxy = benchlib.start_proxy(proxy_ws, build_dir, proxy_entries(backends))
        ports = {
            "direct": backends,
            "socat": {k: p.port for k, p in socats.items()},
            "bare": {k: p.port for k, p in bare.items()},
            "bare-fork": {k: p.port for k, p in bare_fork.items()},
            "haproxy": haproxy.ports,
            "rozediz": {"pop3": proxy.port(0), "smtp": proxy.port(1), "relay": proxy.port(2)},
        }
        files = {}
        for size, body in (("10 KB", 10_000), ("1 MB", 1_000_000)):
            files[size] = ws.path("smtp-{}.eml".format(size.replace(" ", "")))
            with open(files[size], "wb") as f:
                f.write(benchlib.bench_message(7, body))
        # The first login makes Dovecot index the mailbox; keep that out of the figures.
        everything = list(range(1, len(messages) + 1))
        for path in ("direct", "rozediz"):
            loadgen.pop3_retrieve(ports[path]["pop3"], 1, everything)
        meters = {"rozediz": CpuMeter(proxy.proc.pid), "haproxy": CpuMeter(haproxy.pid),
                  "socat": CpuMeter(socats["pop3"].pid, forking=True), "bare": CpuMeter(bare["pop3"].pid),
                  "bare-fork": CpuMeter(bare_fork["pop3"].pid, forking=True)}

        for rnd in range(cfg.runs):
            print("round {} of {} ({:.0f} s)".format(rnd + 1, cfg.runs, time.monotonic() - started), flush=True)
            throughput_round(cfg, res, ports, rnd)
            pop3_round(cfg, res, ports, meters, rnd)
            smtp_round(cfg, res, ports, files, rnd)
            cycle_round(cfg, res, ports, meters, rnd)
            linearity_round(cfg, res, ports, meters["rozediz"])
        if proxy.proc.poll() is not None:
            raise RuntimeError("rozediz ended during the run with {}".format(proxy.proc.returncode))
        proxy_ws.close()
        for rnd in range(cfg.memory_runs):
            print("memory round {} of {}".format(rnd + 1, cfg.memory_runs), flush=True)
            memory_round(cfg, res, build_dir, backends)
        print("microbenchmarks", flush=True)
        micro = microbenchmarks(cfg, build_dir)
    except BaseException:
        ws.dump_logs()
        raise
    finally:
        ws.close()

    elapsed = time.monotonic() - started
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    head = "## {} — {} run, {} rounds, {:.0f} s; load average before {}, after {}".format(
        stamp, "quick" if cfg.quick else "full", cfg.runs, elapsed, load_before, load_average())
    body = [head, ""] + table(res) + ["", "Targets:", ""] + targets(res, cfg)
    body += ["", "rozediz against each peer, round by round: the median of the per-round ratios, above 1 where "
             "rozediz is ahead (more throughput, less CPU), and the rounds it was ahead in:", ""]
    body += head_to_head(res)
    body += ["", "The bare relay (one thread, relaying only, no filters) against the peers the same way: "
             "where it is behind too, no relay on one thread gets ahead:", ""]
    body += head_to_head(res, "bare", ("socat", "haproxy"))
    body += ["", "The same bare relay with a process per connection against itself on one thread and against "
             "socat: where it gets ahead of its one-thread self, the lead is the processes', not the relay "
             "code's:", ""]
    body += head_to_head(res, "bare-fork", ("bare", "socat"))
    if micro:
        body += ["", "Microbenchmarks:", ""] + micro_table(micro)
    text = "\n".join(body) + "\n"
    print()
    print(text)
    if not args.no_record and (not cfg.quick or args.record):
        path = os.path.join(benchlib.HERE, "RESULTS.md")
        new = not os.path.exists(path)
        with open(path, "a") as f:
            if new:
                f.write("# Benchmark results\n\nOne section per `make bench` run, newest last.\n\n")
            f.write(text + "\n")
        print("recorded in {}".format(path))


if __name__ == "__main__":
    main()

"""Load on the dashboard server: /api/health throughput and p99 latency alone, then while
16 clients fetch the whole dashboard with brotli. Needs wrk (Debian package `wrk`:
apt-get install wrk).

    .venv/bin/python bench/dashboard_load.py [--hours N] [--seconds S] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --overload [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --crowd [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --burst [--connections N ...] [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --slow-reader | --unread | --distinct | --fd-limit
                                             [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --non-readers [--drip] [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --keepalive-crowd | --slow-link | --reloads | --churn
                                             [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --short-tcp-info [--hours 5950] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --tunnel | --silent | --pipeline | --head
                                             [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --spin | --fd-exhausted [--cut 0|104|160|200|fail]
                                             [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --old-kernel [--cut 0|104|160|200|fail ...]
                                             [--cases cap|cap-stopped|alone|alone-stopped ...] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --steady-readers [--rates KBPS ...] [--trials N] [--hours N]
                                             [--module-dir DIR]

The server runs in a child process on a loopback port with a dashboard of N hourly bars
(minute bars inside; a trade every 5 bars); every phase lasts S seconds, and the child is
stopped with Ctrl+C. --module-dir puts another build of the module first on the child's
path, to compare builds.

--overload is a local overload instead (--no-load skips to its last step): wrk with 4 threads and 600 connections for 12 s,
every request /api/trades?junk=<random> with Accept-Encoding: br (with --filters, a real
filter in its place: /api/trades?offset=<random 0..400>), while another client
asks /api/health every 0.25 s on a new connection. It reports the health checks
answered and their latency, the server's memory at the start, at its peak and 6 s after
the clients left, then Ctrl+C while five answers (one per coding) are being built.
Use --hours 20300 for the dashboard of ~8,600 trades (~18 MB of JSON).

--crowd is the connection cap under silent sockets instead: 40 clients ask
/api/trades?offset=<i>&limit=8000 with Accept-Encoding: br (each a different answer, so
they queue for their builds); 0.3 s later 2,000 sockets connect and send nothing, and one
more client asks /api/health. It reports how many of the 40 got their answer (--hours
20800 gives about 8,860 trades); it needs no wrk.

The probes below need no wrk either; each prints its figures in one or two lines.

--burst opens N connections in a tight loop, each sending GET /api/health as soon as it is
connected, then reads every answer (for at most 30 s): "N at once: answered A/N (closed
without an answer: C)", for N of 600 and 1,000 (--connections sets others).

--slow-reader: one client asks /api/dashboard-data without compression and reads it at
2 MB/s; once its body has begun, 560 clients each ask /api/trades?offset=<i>&limit=8000
with Accept-Encoding: br (each a different answer) and wait up to 120 s. It reports the
bytes the slow reader received of the whole, and how many of the 560 were answered.

--unread: 500 clients each pipeline 4 requests for large answers, all different
(/api/trades?limit=<8000 - i>&offset=<0..3>, no compression), and never read. It samples
the server's memory until the server has closed them (or 45 s), closes them all, and
reports the memory at the start, at the peak and 10 s after the clients were gone.

--distinct: 64 requests in turn for different large answers (/api/trades?limit=<8000 - i>),
each read whole; the server's memory at the start, right after, and after 20 s idle.

--fd-limit starts the server with a soft RLIMIT_NOFILE of 24, opens 30 sockets that send
nothing, then asks /api/health 50 times over 15 s, every 0.3 s on a new connection, each
given 2 s: "health under the descriptor limit: A/50".

--non-readers: 600 clients each open a connection with a 4 KB receive buffer, pipeline 40
requests for one cached answer of about 61 KB (/api/trades?limit=N, N found at the start),
each head padded with 2 KB in an extra header, and never read (with --drip, they read one
byte every 1.9 s); a client whose connection the server closes connects again and does it
all again (one that never reads looks for the close once a second; a dripping one sees it
when its read fails). Meanwhile /api/health on a new connection every 0.5 s for 20 s, each given 35 s.
It reports the health checks answered, their median and worst latency and failures by kind,
the server's CPU seconds over 10 s while the clients stay, and the clients' reconnections.

--keepalive-crowd: wrk with 2 threads and 700 kept-alive connections on /api/health for 12 s,
and /api/health on a new connection every 0.25 s, each given 35 s. It reports wrk's rate and
errors, and the health checks answered with their median and worst latency.

--slow-link: one client reads /api/dashboard-data without compression at 300 kB/s, first
alone, then beside 500 clients that never read (as --non-readers, holding their connection
without reconnecting). For each: the bytes received of the whole, whole or cut, and seconds.

--reloads: 20 reads of /api/dashboard-data without compression, one after another, each read
whole, a second apart (so each is built anew, as the answer cache keeps an answer only for the
second it was built in and the next), then 10 s idle: the server's memory at the start, right
after and after the pause, and how many answers were built; then the same with
Accept-Encoding: br on the same server.

--churn starts the server with a soft RLIMIT_NOFILE of 48; 64 client threads each connect,
send GET /api/health with Connection: close at once, read to the end and close, in a loop for
10 s. It reports the connections, and how many were answered, closed by the server before a
single byte, or reset.

--short-tcp-info runs the server with getsockopt's TCP_INFO cut at 200 bytes, as a kernel before
4.19 answers it: bench/short_tcp_info.c, compiled with the system's cc into a temporary directory
and preloaded (LD_PRELOAD) into the server alone. One client reads /api/dashboard-data without
compression at 120 kB/s; it reports the bytes received of the whole, whole or cut, and seconds.
Use --hours 5950 for the dashboard of about 5.4 MB (some 45 s at that pace).

--tunnel starts the server with a soft RLIMIT_NOFILE of 48, as --churn does, and churns it with wrk
(4 threads, 40 connections, Connection: close, /api/health); 1 s later come 100 tunnel clients,
as 10 threads of 10 in turn: each connects, sends GET /api/health with Connection: close 100 ms
later (a request that follows its connection by a slow link's round trip), reads to the end and
closes. wrk stops once the last of them is done. It reports how many were answered, closed by
the server before a single byte, or reset, and wrk's figures. Needs wrk.

--silent: 2,000 sockets connect and send nothing; one the server closes connects again at once.
2 s after they are in, /api/health on a new connection every 0.25 s for 15 s, each given 35 s.
The server keeps its default cap (512 connections, as --crowd runs it): the silent crowd is four
times the cap, so it must give way to the checks; at a cap near 24 the checks would measure only
how fast 2,000 reconnecting sockets cycle through 24 places. It reports the checks answered, their
median and worst latency, and how often the silent sockets were closed and connected again.

--pipeline: one connection pipelines 10,000 GET /api/health, written in one go by one thread while
another reads the answers; answers per second until the last is read. Then the same 100 at a time
on a new connection (each 100 written at once, their answers read before the next 100, as a client
with a bounded pipeline does), and one client asking 10,000 times in turn on one kept-alive
connection, all on the same server. It prints the three rates, then each pipelined one over the
one in turn.

--head: HEAD on every API path, without compression and with Accept-Encoding: br, each on one
kept-alive connection between two GETs of the same path: the HEAD's status and header fields
against the GET's (fields that differ between the two GETs, such as a length that follows the
uptime, are left out), and the bytes that come between the HEAD's head and the second GET's
status line (a body that should not be there). One line per path and coding, then the count
that matched.

--spin: 2 sockets connect and send nothing (as a browser's preconnect), then 560 clients each ask
/api/dashboard-data without compression and never read; the server keeps its default cap of 512. It
reports the server's CPU seconds over the 3 s after they are all in, and how far each had got by then (an
answer begun, closed, reset or nothing yet).

--fd-exhausted (--hours 20300 unless given): readers of distinct answers of ~7 MB
(/api/trades?offset=<100+i>&limit=8000, no compression) at 500 kB/s are added one at a time until one's
answer does not begin within 1 s: the server's budget of answers not yet delivered is full, and that
request waits at the gate of two builds. /api/trades?offset=0&limit=8000 with Accept-Encoding: br takes
the gate's other place, and 0.3 s later four more (offsets 1 to 4) wait their turn: a build takes some
20 ms, so the budget is what keeps them waiting. The server's soft RLIMIT_NOFILE is then lowered from
outside to its lowest descriptor number not open, so it can open none, and 2.5 s later (past the reader
stall of 2 s) one newcomer asks /api/health. The six are each read off a socket that stays open until
the end. It reports the outcomes of the four and of the two at the gate (503, 200 once the budget
frees, closed without an answer), the 503s before the newcomer, how many of the six were unanswered and
of the readers still reading when it came, and the newcomer's status and latency, with the server's CPU
seconds meanwhile. With --cut, bench/short_tcp_info.c is preloaded into the server as --old-kernel does,
TCP_INFO cut at (or failing as) the first given.

--old-kernel preloads bench/short_tcp_info.c as --short-tcp-info does, with TCP_INFO cut at 0, 104, 160
and 200 bytes and failing with ENOPROTOOPT (fail), as VYR_TCP_INFO_BYTES tells it (--cut picks some; a
number past the kernel's whole answer leaves it whole). For each, the cases --cases picks (all by
default); --hours does not apply:
  cap: a server with a soft RLIMIT_NOFILE of 48 churned by wrk as --tunnel does, and one client reading
       /api/dashboard-data (5950 hours, ~5.4 MB) without compression at 150 kB/s: the bytes received of
       the whole, whole or cut, and seconds;
  cap-stopped: on that server, a client that takes the head and the first 64 kB of the dashboard, then
       nothing: how many seconds later the server resets (or closes) it, looked for up to 30 s;
  alone, alone-stopped: the same on a server alone, with the descriptors it is given and a dashboard of
       1600 hours (~1.46 MB) read at 20 kB/s (some 73 s); the stopped one, looked for up to 60 s, beside it.
Each of these clients has a 64 kB receive buffer: most of the answer waits unsent in the server's kernel,
and the window opens steadily as the client reads (grown large, it would open in bursts seconds apart,
and the figures would follow the bursts). One line per cut and server. Needs wrk for the cap cases.

--steady-readers (--hours 300 unless given: a dashboard of ~279 kB): one reader of /api/dashboard-data
without compression for each rate of --rates (kB/s; 5, 20, 60, 150 and 500 unless given), each with the
receive buffer the system gives, so that its kernel takes the answer in bursts, as most clients' do. They
read all at once, first at the cap (a soft RLIMIT_NOFILE of 48 churned by wrk as --tunnel does), then on a
server alone. Each reads a share every 50 ms at its rate and watches its socket between reads, so a reset
is seen when it comes, not once the bytes before it are read (a close after the answer's last byte, as a
last answer at the cap ends, is no cut); it notes the bytes its kernel has taken (read or waiting unread)
and when they last grew. Per reader: whole and its seconds, or cut (reset or closed), at how many bytes
taken, how many seconds after its kernel last took bytes and after it asked; each gives up after its
answer's time at its rate and 35 s (120 s at most). --trials repeats both servers (3 unless given); one
line per reader, then per rate and server the outcomes and the medians over the trials.
Needs wrk.
"""

import argparse
import collections
import contextlib
import errno
import fcntl
import http.client
import json
import statistics
import threading
import os
import pathlib
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import termios
import textwrap
import time

SERVER = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd, vyr
    hours, port = int(sys.argv[1]), int(sys.argv[2])
    rng = np.random.default_rng(3)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.003, hours)))
    def frame(ts, close, spread):
        return pd.DataFrame({"timestamp": ts, "open": close, "high": close * (1 + spread),
                             "low": close * (1 - spread), "close": close, "volume": np.ones(len(ts))})
    bars = frame(1_700_000_000 + np.arange(hours, dtype=np.int64) * 3600, close, 0.002)
    minute_close = np.repeat(close, 60) * np.exp(rng.normal(0, 0.0005, hours * 60))
    minutes = frame(1_700_000_000 + np.arange(hours * 60, dtype=np.int64) * 60, minute_close, 0.0005)
    class Alternating:
        def generate_signals(self, df):
            return pd.Series(np.where((np.arange(len(df)) // 5) % 2 == 0, 1, -1).astype(np.int64))
    result = vyr.TradingEngine().execute_backtest(Alternating(), bars)
    dashboard = vyr.DashboardGenerator().generate_dashboard(result, bars, minutes)
    vyr.DashboardGenerator().plot(dashboard, port, False)
""")

# Prints the figures wrk gathered in one parseable line.
REPORT = textwrap.dedent("""
    done = function(summary, latency, requests)
      io.write(string.format("RESULT requests=%d seconds=%.3f p50_us=%d p99_us=%d errors=%d\\n",
        summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
        summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status
          + summary.errors.timeout))
      io.write(string.format("ERRORS connect=%d read=%d write=%d status=%d timeout=%d\\n", summary.errors.connect,
        summary.errors.read, summary.errors.write, summary.errors.status, summary.errors.timeout))
    end
""")


def random_requests(target):
    """A wrk script whose requests are GET target (a Lua expression, drawn anew for each), brotli accepted."""
    return textwrap.dedent(f"""
        init = function(args)
          math.randomseed(os.time() * 1000 + math.floor(os.clock() * 1e6) + (args[1] and tonumber(args[1]) or 0))
        end
        request = function()
          return wrk.format("GET", {target}, {{["Accept-Encoding"] = "br"}})
        end
    """) + REPORT


# Every request its own junk parameter.
JUNK = random_requests('"/api/trades?junk=" .. math.random(1, 2000000000)')
# Every request a real filter: one of 401 offsets into the trades.
FILTERS = random_requests('"/api/trades?offset=" .. math.random(0, 400)')


# The server's soft RLIMIT_NOFILE, for the modes that start it short of descriptors.
FILE_LIMITS = {"fd_limit": 24, "churn": 48, "tunnel": 48}

# The preload library's source for --short-tcp-info and --old-kernel, and the bytes of TCP_INFO it lets
# through by default; --old-kernel sets them through VYR_TCP_INFO_BYTES ("fail": the call fails).
SHORT_TCP_INFO_SOURCE = pathlib.Path(__file__).with_name("short_tcp_info.c")
SHORT_TCP_INFO = 200
OLD_KERNEL_CUTS = ["0", "104", "160", "200", "fail"]
# --old-kernel's dashboards (hourly bars): ~5.4 MB read at the cap under churn, ~1.46 MB read alone.
OLD_KERNEL_HOURS = {"cap": 5950, "alone": 1600}
OLD_KERNEL_CASES = ["cap", "cap-stopped", "alone", "alone-stopped"]
# The dashboard of the modes that need another than --hours' default.
MODE_HOURS = {"fd_exhausted": 20300, "steady_readers": 300}
# --steady-readers' rates, in kB/s.
STEADY_RATES = [5, 20, 60, 150, 500]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(port, path, headers=None, timeout=60):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_until_serving(process, port, deadline=600.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            sys.exit("the server ended early:\n" + process.stdout.read())
        try:
            if fetch(port, "/api/health", timeout=5)[0] == 200:
                return
        except OSError:
            time.sleep(0.1)
    sys.exit("the server did not answer")


def wrk(port, path, connections, seconds, script, headers=(), threads=None):
    command = ["wrk", "-t", str(threads or min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s",
               "--timeout", "30s", "-s", str(script)]
    for header in headers:
        command += ["-H", header]
    return subprocess.Popen(command + [f"http://127.0.0.1:{port}{path}"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def figures(process):
    out, _ = process.communicate()
    return figures_of(out)


def figures_of(out):
    found = re.search(r"RESULT requests=(\d+) seconds=([\d.]+) p50_us=(\d+) p99_us=(\d+) errors=(\d+)", out)
    if not found:
        sys.exit("wrk gave no figures:\n" + out)
    requests, seconds, p50, p99, errors = found.groups()
    return int(requests) / float(seconds), int(p50) / 1000, int(p99) / 1000, int(errors), int(requests)


def wrk_summary(out):
    """wrk's figures and its errors by kind, in one line."""
    rate, p50, p99, errors, requests = figures_of(out)
    kinds = re.search(r"ERRORS (.*)", out)
    return (f"wrk: {requests} requests, {rate:.0f} req/s, p50 {p50:.1f} ms, p99 {p99:.1f} ms, {errors} errors"
            + (f" ({kinds.group(1)})" if kinds else ""))


def line(label, measured):
    rate, p50, p99, errors, requests = measured
    print(f"{label:<44} {rate:>10.0f} req/s   p50 {p50:>8.2f} ms   p99 {p99:>8.2f} ms   "
          f"({requests} requests, {errors} errors)")


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for entry in status:
                if entry.startswith("VmRSS:"):
                    return int(entry.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def cpu_seconds(pid):
    """The CPU time the process has used, user and system, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()  # from the state on: utime and stime are 12th and 13th
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raise_descriptor_limit(needed):
    """Raises this process's soft RLIMIT_NOFILE to `needed` descriptors, as far as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(hard, needed)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def raw_request(port, path, headers=None, method="GET"):
    fields = "".join(f"{name}: {value}\r\n" for name, value in (headers or {}).items())
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{fields}\r\n".encode()


def read_answers(sockets, seconds, outcomes=None):
    """Reads one answer off each socket, all at once, for at most `seconds`. Per socket: the
    answer's status ("200", ...), "closed without an answer", "closed mid-answer" or "no answer in time".
    `outcomes`, an empty list when given, is filled as the answers come, for a look meanwhile."""
    outcomes = [] if outcomes is None else outcomes
    outcomes += ["no answer in time"] * len(sockets)
    heads, statuses, left = [b""] * len(sockets), [None] * len(sockets), [None] * len(sockets)
    selector = selectors.DefaultSelector()
    for i, sock in enumerate(sockets):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
    end = time.monotonic() + seconds
    while selector.get_map() and time.monotonic() < end:
        for key, _ in selector.select(timeout=min(1.0, max(0.0, end - time.monotonic()))):
            i = key.data
            try:
                chunk = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                outcomes[i] = "closed mid-answer" if heads[i] else "closed without an answer"
            elif left[i] is None:
                heads[i] += chunk
                head, ended, body = heads[i].partition(b"\r\n\r\n")
                if ended:
                    statuses[i] = head.split(b" ", 2)[1].decode(errors="replace")
                    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                    left[i] = (int(length.group(1)) if length else 0) - len(body)
            else:
                left[i] -= len(chunk)
            if left[i] is not None and left[i] <= 0:
                outcomes[i] = statuses[i]
            if not chunk or outcomes[i] == statuses[i]:
                selector.unregister(key.fileobj)
    selector.close()
    return outcomes


def answered_of(outcomes):
    """How many outcomes of read_answers are whole answers, whatever their status."""
    return sum(1 for outcome in outcomes if outcome[0].isdigit())


def server_sockets(pid):
    """How many sockets the server holds open."""
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
    except OSError:
        pass
    return count


class Sampler(threading.Thread):
    """Reads the server's memory every 50 ms and keeps the peak."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0.0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.05)


class HealthChecks(threading.Thread):
    """/api/health every `interval` s on a new connection, each on its own thread and given `timeout` s,
    so that a slow answer is measured without holding back the next check. finish() stops them
    and waits for those under way."""

    def __init__(self, port, interval=0.25, timeout=2):
        super().__init__(daemon=True)
        self.port, self.interval, self.timeout = port, interval, timeout
        self.tries, self.latencies, self.failures = 0, [], collections.Counter()
        self.lock, self.done = threading.Lock(), threading.Event()

    def run(self):
        checks = []
        while not self.done.is_set():
            checks.append(threading.Thread(target=self.check, daemon=True))
            checks[-1].start()
            self.done.wait(self.interval)
        for check in checks:
            check.join()

    def check(self):
        began = time.perf_counter()
        try:
            status = fetch(self.port, "/api/health", timeout=self.timeout)[0]
            outcome = None if status == 200 else str(status)
        except (OSError, http.client.HTTPException) as error:
            outcome = type(error).__name__
        with self.lock:
            self.tries += 1
            if outcome:
                self.failures[outcome] += 1
            else:
                self.latencies.append((time.perf_counter() - began) * 1000)

    def finish(self):
        self.done.set()
        self.join()

    def summary(self):
        answered = self.latencies
        figures = (f"; latency median {statistics.median(answered):.1f} ms, max {max(answered):.1f} ms"
                   if answered else "")
        failures = f"; failures {dict(self.failures)}" if self.failures else ""
        return f"/api/health: {len(answered)} of {self.tries} answered{figures}{failures}"


def overload(server, port, script, load=True):
    """The local overload, then Ctrl+C while answers are being built."""
    size = len(fetch(port, "/api/dashboard-data")[1])
    trades = fetch(port, "/api/trades")[1]
    count = trades.count(b'"trade_id"') - 1  # and once among the filters
    print(f"dashboard: {size / 1e6:.1f} MB of JSON; /api/trades {len(trades) / 1e6:.1f} MB, {count} trades")
    if load:
        overload_load(server, port, script)
    ctrl_c_while_building(server, port)


def overload_load(server, port, script):
    """wrk's 600 connections for 12 s, health checks beside them, the server's memory."""
    start = rss_mib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    checks = HealthChecks(port)
    checks.start()
    out, _ = wrk(port, "/", 600, 12, script).communicate()
    checks.finish()
    left = time.monotonic()
    time.sleep(6)
    after = rss_mib(server.pid)
    sampler.done.set()
    sampler.join()
    print(wrk_summary(out))
    print(checks.summary())
    print(f"server memory: {start:.0f} MB at the start, {sampler.peak:.0f} MB at the peak, "
          f"{after:.0f} MB {time.monotonic() - left:.1f} s after the clients left")


def ctrl_c_while_building(server, port):
    """Five answers at once, one per coding, asked again as soon as they come; then Ctrl+C."""
    stop = threading.Event()

    def ask(coding):
        while not stop.is_set():
            try:
                fetch(port, "/api/dashboard-data", {"Accept-Encoding": coding} if coding else {}, timeout=30)
            except (OSError, http.client.HTTPException):
                return

    askers = [threading.Thread(target=ask, args=(coding,), daemon=True)
              for coding in ("br", "gzip", "deflate", "zstd", "")]
    for asker in askers:
        asker.start()
    time.sleep(1.5)
    began = time.perf_counter()
    server.send_signal(signal.SIGINT)
    server.wait(timeout=60)
    print(f"Ctrl+C to exit with five dashboard answers being built: {(time.perf_counter() - began) * 1000:.0f} ms")
    stop.set()


def crowd(port, queued=40, silent=2000):
    """Requests queued for their builds, then silent sockets past the connection cap."""
    raise_descriptor_limit(silent + queued + 64)
    total = json.loads(fetch(port, "/api/trades?limit=0")[1])["data"]["pagination"]["total"]
    print(f"dashboard: {total} trades")
    outcomes = [None] * queued

    def ask(i):
        try:
            status, body = fetch(port, f"/api/trades?offset={i}&limit=8000", {"Accept-Encoding": "br"}, timeout=120)
            outcomes[i] = f"{status}" if body or status != 200 else "200 without a body"
        except (OSError, http.client.HTTPException) as error:
            outcomes[i] = type(error).__name__

    began = time.perf_counter()
    askers = [threading.Thread(target=ask, args=(i,), daemon=True) for i in range(queued)]
    for asker in askers:
        asker.start()
    time.sleep(0.3)
    sockets = []
    try:
        for _ in range(silent):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        checked = time.perf_counter()
        try:
            health = fetch(port, "/api/health", timeout=10)[0]
        except (OSError, http.client.HTTPException) as error:
            health = type(error).__name__
        health_ms = (time.perf_counter() - checked) * 1000
        for asker in askers:
            asker.join()
    finally:
        for silent_socket in sockets:
            silent_socket.close()
    counts = collections.Counter(outcomes)
    print(f"{counts['200']}/{queued} queued requests answered within {time.perf_counter() - began:.1f} s; "
          f"outcomes {dict(counts)}")
    print(f"/api/health among {silent} silent sockets: {health} in {health_ms:.0f} ms")


def burst(port, counts):
    """N connections at once, each sending GET /api/health as soon as it is connected; then every answer read."""
    raise_descriptor_limit(max(counts) + 64)
    request = raw_request(port, "/api/health")
    for count in counts:
        sockets, refused = [], 0
        try:
            for _ in range(count):
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                except OSError:
                    refused += 1
                    continue
                sockets.append(sock)
                try:
                    sock.sendall(request)
                except OSError:
                    pass  # closed already: read_answers sees it
            outcomes = read_answers(sockets, 30)
        finally:
            for sock in sockets:
                sock.close()
        counts_of = collections.Counter(outcomes)
        others = {kind: n for kind, n in counts_of.items() if kind not in ("200", "closed without an answer")}
        print(f"{count} at once: answered {answered_of(outcomes)}/{count} "
              f"(closed without an answer: {counts_of['closed without an answer']})"
              + (f"; not connected: {refused}" if refused else "") + (f"; others {others}" if others else ""))
        time.sleep(2)  # the server lets the last round's connections go


class PacedReader(threading.Thread):
    """Asks `path` without compression and reads it at `rate` bytes/s (on `sock` when given: connected, its
    request sent); body_began is set once the body has begun (or the read has failed before it)."""

    def __init__(self, port, rate, path="/api/dashboard-data", sock=None):
        super().__init__(daemon=True)
        self.port, self.rate, self.path, self.sock, self.body_began = port, rate, path, sock, threading.Event()
        self.length, self.received, self.end, self.seconds = 0, 0, "no answer", 0.0
        self.began, self.status = None, None  # when the body began, and the answer's status

    def run(self):
        try:
            with self.sock or socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                if self.sock is None:
                    sock.sendall(raw_request(self.port, self.path))
                head = b""
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = sock.recv(65536)
                    if not chunk:
                        self.end = "closed before the body"
                        return
                    head += chunk
                head, _, body = head.partition(b"\r\n\r\n")
                self.status = head.split(b" ", 2)[1].decode(errors="replace")
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                self.length = int(length.group(1)) if length else 0
                self.received = len(body)
                began = self.began = time.monotonic()
                self.body_began.set()
                end = began + self.length / self.rate * 3 + 30
                while self.received < self.length and time.monotonic() < end:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    self.received += len(chunk)
                    ahead = self.received / self.rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                self.seconds = time.monotonic() - began
                self.end = "whole" if self.received >= self.length else "cut"
        except OSError as error:
            self.end = f"cut: {type(error).__name__}"
            if self.began is not None:
                self.seconds = time.monotonic() - self.began
        finally:
            self.body_began.set()

    def summary(self):
        return (f"received {self.received:,} of {self.length:,} bytes ({self.end}) in {self.seconds:.1f} s "
                f"at {self.rate / 1e6:g} MB/s")


def slow_reader(port, expensive=560, rate=2e6):
    """One client reads the whole dashboard at `rate` bytes/s while `expensive` clients queue distinct builds."""
    raise_descriptor_limit(expensive + 64)
    reader = PacedReader(port, rate)
    reader.start()
    reader.body_began.wait(timeout=120)
    sockets = []
    try:
        for i in range(expensive):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sockets.append(sock)
            try:
                sock.sendall(raw_request(port, f"/api/trades?offset={i}&limit=8000", {"Accept-Encoding": "br"}))
            except OSError:
                pass  # closed already: read_answers sees it
        began = time.monotonic()
        outcomes = read_answers(sockets, 120)
        took = time.monotonic() - began
    finally:
        for sock in sockets:
            sock.close()
    reader.join(timeout=reader.length / rate * 3 + 60)
    print(f"slow reader: {reader.summary()}")
    print(f"{answered_of(outcomes)}/{expensive} expensive requests beside it answered within {took:.1f} s; "
          f"outcomes {dict(collections.Counter(outcomes))}")


def unread(server, port, clients=500, pipelined=4, seconds=45):
    """Clients that pipeline requests for large answers and never read, then leave; the server's memory."""
    raise_descriptor_limit(clients + 64)
    baseline = server_sockets(server.pid)
    start = rss_mib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    sockets, hung_up = [], set()
    try:
        for i in range(clients):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sockets.append(sock)
            try:
                sock.sendall(b"".join(raw_request(port, f"/api/trades?limit={8000 - i}&offset={k}")
                                      for k in range(pipelined)))
            except OSError:
                pass  # closed already: the poll below sees it
        began = time.monotonic()
        # Unread answers keep the sockets readable: only a hangup or an error says the server let go.
        poller = select.poll()
        for sock in sockets:
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        held = clients
        while len(hung_up) < clients and time.monotonic() - began < seconds:
            for fd, _ in poller.poll(500):
                hung_up.add(fd)
                poller.unregister(fd)
            held = server_sockets(server.pid) - baseline
            if held <= 0:
                break
        waited = time.monotonic() - began
        hung_up.update(fd for fd, _ in poller.poll(500))
    finally:
        for sock in sockets:
            sock.close()
    time.sleep(10)
    after = rss_mib(server.pid)
    sampler.done.set()
    sampler.join()
    print(f"{clients} clients, {pipelined} unread answers each: server memory {start:.0f} MiB at the start, "
          f"{sampler.peak:.0f} MiB at the peak, {after:.0f} MiB 10 s after they were gone")
    print(f"the server still held {max(held, 0)} of them after {waited:.1f} s; "
          f"{len(hung_up)} of the clients saw them closed (an unread answer holds the close back)")


def reads_in_turn(server, port, label, paths, headers=None, idle=20, gap=0.0):
    """Reads each of `paths` whole, one after another with `gap` s between; the server's memory then and
    after `idle` s. Answers differ by the second they were built in, so distinct ones count the builds."""
    start = rss_mib(server.pid)
    size, answers = 0, set()
    for i, path in enumerate(paths):
        time.sleep(gap if i else 0)
        body = fetch(port, path, headers, timeout=120)[1]
        size, answers = size + len(body), answers | {hash(body)}
    right_after = rss_mib(server.pid)
    time.sleep(idle)
    print(f"{label} ({size / 1e6:.0f} MB, {len(answers)} built): server memory {start:.0f} MiB at the start, "
          f"{right_after:.0f} MiB right after, {rss_mib(server.pid):.0f} MiB after {idle} s idle")


def distinct(server, port, count=64):
    """Distinct large answers, one after another, read whole; the server's memory then and after a pause."""
    reads_in_turn(server, port, f"{count} distinct answers read in turn",
                  [f"/api/trades?limit={8000 - i}" for i in range(count)])


def reloads(server, port, count=20, idle=10, gap=1.0):
    """The whole dashboard read in turn, as a user reloading the page does: without compression, then with
    brotli. A second between reads, so that each is built anew rather than taken from the answer cache."""
    for coding in (None, "br"):
        reads_in_turn(server, port, f"{count} reads of /api/dashboard-data, {coding or 'no compression'}",
                      ["/api/dashboard-data"] * count, {"Accept-Encoding": coding} if coding else None, idle, gap)


def descriptor_limit(port, silent=30, probes=50, interval=0.3):
    """Silent sockets in a server short of descriptors, then /api/health on a new connection
    every `interval` s, each on its own thread so that one left waiting does not delay the next."""
    sockets, answered = [], []

    def probe():
        try:
            answered.append(fetch(port, "/api/health", timeout=2)[0] == 200)
        except (OSError, http.client.HTTPException):
            answered.append(False)

    try:
        for _ in range(silent):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        threads = []
        for _ in range(probes):
            threads.append(threading.Thread(target=probe, daemon=True))
            threads[-1].start()
            time.sleep(interval)
        for thread in threads:
            thread.join(timeout=10)
    finally:
        for sock in sockets:
            sock.close()
    print(f"health under the descriptor limit: {sum(answered)}/{probes}")


def target_of_size(port, size):
    """/api/trades?limit=N whose answer without compression is nearest `size` bytes (or all trades), and
    that answer's length; asking it once leaves it cached."""
    def length(limit):
        return len(fetch(port, f"/api/trades?limit={limit}")[1])

    total = json.loads(fetch(port, "/api/trades?limit=0")[1])["data"]["pagination"]["total"]
    empty, sample = length(0), min(total, 100)
    per_trade = (length(sample) - empty) / max(sample, 1)
    limit = min(total, max(1, round((size - empty) / max(per_trade, 1))))
    return f"/api/trades?limit={limit}", length(limit)


class NonReaders:
    """`clients` connections, each with a 4 KB receive buffer, pipelining `pipelined` requests for `target`
    with `padding` bytes in an extra header of each head, and never reading; with `drip`, reading one byte
    every `drip` s instead. With `reconnect`, a client whose connection the server closes connects again and
    does it all again; without, it stays closed. Used as a context manager: the clients leave at its end."""

    def __init__(self, port, clients, target, pipelined=40, padding=2048, drip=None, reconnect=True):
        self.address, self.drip, self.reconnect = ("127.0.0.1", port), drip, reconnect
        self.request = raw_request(port, target, {"X-Padding": "x" * padding}) * pipelined
        self.connected, self.reconnects, self.failed = 0, 0, collections.Counter()
        self.lock, self.done = threading.Lock(), threading.Event()
        self.clients = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]

    def __enter__(self):
        raise_descriptor_limit(len(self.clients) + 256)
        for client in self.clients:
            client.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        for client in self.clients:
            client.join(timeout=15)

    def wait_connected(self, seconds=30):
        """Waits until every client has sent its requests once, for at most `seconds`."""
        end = time.monotonic() + seconds
        while self.connected < len(self.clients) and time.monotonic() < end:
            time.sleep(0.1)

    def client(self):
        first = True
        while not self.done.is_set():
            sock = socket.socket()
            try:
                # Set before connecting, so that the window the server sees is the small one.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 18)  # the requests go out at once
                sock.settimeout(10)
                sock.connect(self.address)
                sock.sendall(self.request)
            except OSError as error:
                sock.close()
                with self.lock:
                    self.failed[type(error).__name__] += 1
                self.done.wait(1)
                continue
            with self.lock:
                self.connected += first
                self.reconnects += not first
            first = False
            with sock:
                self.hold(sock)
            if not self.reconnect:
                return

    def hold(self, sock):
        """Returns once the server has closed the connection (as far as this client looks) or the clients leave."""
        if self.drip:
            sock.settimeout(None)  # with a timeout, recv would wait for data despite MSG_DONTWAIT
            while not self.done.wait(self.drip):
                try:
                    if not sock.recv(1, socket.MSG_DONTWAIT):
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
        else:
            # Unread answers keep the socket readable: only a hangup or an error says the server let go.
            # The client looks once a second, as the dripping one does at its pace.
            poller = select.poll()
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            while not self.done.wait(1):
                if poller.poll(0):
                    return


def non_readers(server, port, drip=None, clients=600, seconds=20, cpu_window=10):
    """Clients that pipeline requests for a cached answer and do not read, reconnecting when closed;
    health checks beside them and the server's CPU time while they stay."""
    target, size = target_of_size(port, 61_000)
    print(f"each of {clients} clients pipelines 40 requests for {target} ({size / 1e3:.0f} kB)"
          + (f", reading a byte every {drip} s" if drip else ", never reading"))
    with NonReaders(port, clients, target, drip=drip) as crowd:
        crowd.wait_connected()
        time.sleep(2)
        checks = HealthChecks(port, interval=0.5, timeout=35)
        checks.start()
        time.sleep((seconds - cpu_window) / 2)
        began, cpu = time.monotonic(), cpu_seconds(server.pid)
        time.sleep(cpu_window)
        cpu = (cpu_seconds(server.pid) - cpu) * 10 / (time.monotonic() - began)
        time.sleep((seconds - cpu_window) / 2)
        checks.finish()
    print(checks.summary())
    print(f"server CPU while they stay: {cpu:.2f} CPU-s per 10 s; the clients reconnected {crowd.reconnects} times"
          + (f"; failed to connect or send {dict(crowd.failed)}" if crowd.failed else ""))


def keepalive_crowd(port, script, connections=700, seconds=12):
    """wrk's kept-alive connections on /api/health, and health checks on new connections beside them."""
    load = wrk(port, "/api/health", connections, seconds, script, threads=2)
    time.sleep(1)  # wrk has its connections
    checks = HealthChecks(port, interval=0.25, timeout=35)
    checks.start()
    time.sleep(seconds - 2)
    checks.finish()
    out, _ = load.communicate()
    print(wrk_summary(out))
    print(checks.summary())


def slow_link(port, rate=300e3, holders=500):
    """The whole dashboard read at `rate` bytes/s, alone and then beside clients that hold their connection unread."""
    alone = PacedReader(port, rate)
    alone.run()
    print(f"slow link alone: {alone.summary()}")
    target, _ = target_of_size(port, 61_000)
    with NonReaders(port, holders, target, reconnect=False) as crowd:
        crowd.wait_connected()
        beside = PacedReader(port, rate)
        beside.run()
    print(f"slow link beside {holders} clients that never read: {beside.summary()}")


@contextlib.contextmanager
def wrk_churn(port, script, seconds=600):
    """wrk churning /api/health with Connection: close (4 threads, 40 connections) for the block, from 1 s
    before it, for at most `seconds`; the list it yields holds wrk's output after the block."""
    load = wrk(port, "/api/health", 40, seconds, script, ["Connection: close"], threads=4)
    out = []
    try:
        time.sleep(1)  # wrk churns
        yield out
    finally:
        load.send_signal(signal.SIGINT)  # wrk stops and reports
        out.append(load.communicate(timeout=30)[0])


def one_connection(port, request, delay=0.0):
    """Connects, sends `request` `delay` s later, reads to the end and closes: "answered", "closed before a
    byte", "reset", "cut mid-answer" or the error's name."""
    received = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            if delay:
                time.sleep(delay)
            sock.sendall(request)
            while chunk := sock.recv(65536):
                received += chunk
    except ConnectionResetError:
        return "reset"
    except OSError as error:
        return type(error).__name__
    if not received:
        return "closed before a byte"
    return "answered" if b"\r\n\r\n" in received else "cut mid-answer"


def churn(port, clients=64, seconds=10):
    """Clients that each connect, ask /api/health with Connection: close, read to the end and close, in a loop."""
    request = raw_request(port, "/api/health", {"Connection": "close"})
    outcomes, lock, end = collections.Counter(), threading.Lock(), time.monotonic() + seconds

    def client():
        mine = collections.Counter()
        while time.monotonic() < end:
            mine[one_connection(port, request)] += 1
        with lock:
            outcomes.update(mine)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    others = {kind: n for kind, n in outcomes.items() if kind not in ("answered", "closed before a byte", "reset")}
    print(f"churn under a descriptor limit of {FILE_LIMITS['churn']}: {outcomes.total()} connections in {seconds} s; "
          f"answered {outcomes['answered']}, closed before a byte {outcomes['closed before a byte']}, "
          f"reset {outcomes['reset']}" + (f"; others {others}" if others else ""))


def tunnel(port, script, threads=10, each=10, delay=0.1):
    """Clients whose request follows their connection by `delay` s, beside wrk's churn of closed connections."""
    request = raw_request(port, "/api/health", {"Connection": "close"})
    outcomes, lock = collections.Counter(), threading.Lock()

    def client():
        mine = collections.Counter(one_connection(port, request, delay) for _ in range(each))
        with lock:
            outcomes.update(mine)

    with wrk_churn(port, script, 60) as out:
        began = time.monotonic()
        clients = [threading.Thread(target=client, daemon=True) for _ in range(threads)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        took = time.monotonic() - began
    others = {kind: n for kind, n in outcomes.items() if kind not in ("answered", "closed before a byte", "reset")}
    print(f"{threads * each} tunnel clients ({delay * 1000:.0f} ms to their request) under churn at a descriptor "
          f"limit of {FILE_LIMITS['tunnel']}, in {took:.1f} s: answered {outcomes['answered']}, "
          f"closed before a byte {outcomes['closed before a byte']}, reset {outcomes['reset']}"
          + (f"; others {others}" if others else ""))
    print(wrk_summary(out[0]))


class SilentCrowd(threading.Thread):
    """`count` sockets that connect and send nothing; one the server closes (or that fails to connect)
    connects again at once. Used as a context manager: the sockets close at its end."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.address, self.count = ("127.0.0.1", port), count
        self.connected, self.reconnects, self.failed = threading.Event(), 0, collections.Counter()
        self.done = threading.Event()

    def __enter__(self):
        raise_descriptor_limit(self.count + 256)
        self.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.join(timeout=15)

    def connect(self, selector):
        sock = socket.socket()
        sock.setblocking(False)
        error = sock.connect_ex(self.address)
        if error not in (0, errno.EINPROGRESS):
            sock.close()
            self.failed[errno.errorcode.get(error, str(error))] += 1
            return
        selector.register(sock, selectors.EVENT_READ)

    def run(self):
        selector = selectors.DefaultSelector()
        try:
            for _ in range(self.count):
                self.connect(selector)
            self.connected.set()
            while not self.done.is_set():
                # Nothing is sent, so a readable socket is one the server closed (or a failed connect).
                for key, _ in selector.select(timeout=0.1):
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self.reconnects += 1
                for _ in range(self.count - len(selector.get_map())):
                    self.connect(selector)
        finally:
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()


def silent(port, count=2000, seconds=15):
    """Health checks on new connections among silent sockets that reconnect as soon as they are closed."""
    with SilentCrowd(port, count) as crowd:
        crowd.connected.wait(timeout=60)
        time.sleep(2)
        checks = HealthChecks(port, interval=0.25, timeout=35)
        checks.start()
        time.sleep(seconds)
        checks.finish()
    print(f"among {count} silent sockets at the default cap: {checks.summary()}")
    print(f"the silent sockets were closed and connected again {crowd.reconnects} times"
          + (f"; failed to connect {dict(crowd.failed)}" if crowd.failed else ""))


class AnswerReader:
    """Reads the answers that come on one socket, one after another: a head, then the body its
    Content-Length gives."""

    def __init__(self, sock):
        self.sock, self.buffer, self.at = sock, bytearray(), 0

    def fill(self):
        """Receives more bytes; False once the connection has ended."""
        if self.at > 1 << 20:
            del self.buffer[:self.at]
            self.at = 0
        chunk = self.sock.recv(1 << 20)
        self.buffer += chunk
        return bool(chunk)

    def head(self):
        """The next head (status line and fields), or None when the connection ends first."""
        while (end := self.buffer.find(b"\r\n\r\n", self.at)) < 0:
            if not self.fill():
                return None
        head = bytes(self.buffer[self.at:end])
        self.at = end + 4
        return head

    def body(self, head):
        """The body that follows `head`, or None when the connection ends first."""
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(length.group(1)) if length else 0
        while len(self.buffer) - self.at < length:
            if not self.fill():
                return None
        body = bytes(self.buffer[self.at:self.at + length])
        self.at += length
        return body

    def answer(self):
        """The next head and its body; None for either when the connection ends first."""
        head = self.head()
        return head, None if head is None else self.body(head)

    def skip_to_status_line(self):
        """Skips to the next status line; the bytes skipped, or None when the connection ends first."""
        while (found := self.buffer.find(b"HTTP/1.", self.at)) < 0:
            if not self.fill():
                return None
        skipped, self.at = found - self.at, found
        return skipped


def pipeline(port, count=10_000, depth=100):
    """`count` requests on one connection: pipelined all at once, pipelined `depth` at a time, and in turn."""
    request = raw_request(port, "/api/health")

    def write(sock, requests):
        try:
            sock.sendall(requests)
        except OSError:
            pass  # closed: the reader sees it

    def asked(at_a_time):
        """Requests `at_a_time` on a new connection, the answers to each batch read before the next is written
        (all of them written by another thread while this one reads); the answers, seconds and how it ended."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            reader, answered, ended, writer = AnswerReader(sock), 0, "", None
            began = time.perf_counter()
            try:
                while answered < count and not ended:
                    batch = min(at_a_time, count - answered)
                    if batch == count:
                        writer = threading.Thread(target=write, args=(sock, request * batch), daemon=True)
                        writer.start()
                    else:
                        sock.sendall(request * batch)  # a few kB at most: the socket takes them at once
                    for _ in range(batch):
                        if None in reader.answer():
                            ended = "the connection ended"
                            break
                        answered += 1
            except OSError as error:
                ended = type(error).__name__
            took = time.perf_counter() - began
            if writer:
                writer.join(timeout=30)
        return answered / took, f"{answered / took:.0f}/s" + (f" ({answered} answered, {ended})" if ended else "")

    at_once, at_once_text = asked(count)
    batched, batched_text = asked(depth)
    in_turn, in_turn_text = asked(1)
    print(f"{count} /api/health on one connection: pipelined all at once {at_once_text}, {depth} at a time "
          f"{batched_text}; in turn {in_turn_text}")
    if in_turn:
        print(f"pipelined/in turn: {at_once / in_turn:.2f} all at once, {batched / in_turn:.2f} {depth} at a time")


API_PATHS = ["/api/health", "/api/endpoints", "/api/dashboard-data", "/api/trades?limit=3", "/api/trades/1",
             "/api/performance-metrics", "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"]


def header_fields(head):
    """A head's fields by lower-case name, repeated ones joined."""
    fields = {}
    for field in head.decode(errors="replace").split("\r\n")[1:]:
        name, _, value = field.partition(":")
        name, value = name.strip().lower(), value.strip()
        fields[name] = f"{fields[name]}, {value}" if name in fields else value
    return fields


def status_of(head):
    return head.split(b" ", 2)[1].decode(errors="replace") if head else "none"


def head_against_get(port, path, headers):
    """GET, HEAD and GET again of `path` on one kept-alive connection: whether the HEAD matched, and a line."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        reader = AnswerReader(sock)
        sock.sendall(raw_request(port, path, headers))
        get, get_body = reader.answer()
        sock.sendall(raw_request(port, path, headers, method="HEAD"))
        head = reader.head()
        try:
            sock.sendall(raw_request(port, path, headers))
            stray = reader.skip_to_status_line()
            again, again_body = reader.answer() if stray is not None else (None, None)
        except OSError:
            stray, again, again_body = None, None, None
    if get is None or get_body is None or head is None:
        return False, f"{status_of(head)} (GET {status_of(get)}); the connection ended"
    got, asked = header_fields(get), header_fields(head)
    varying = set()
    if again is not None:
        other = header_fields(again)
        varying = {name for name in got.keys() | other.keys() if got.get(name) != other.get(name)}
        if again_body != get_body:
            varying.add("content-length")
    differ = sorted(name for name in (got.keys() | asked.keys()) - varying if got.get(name) != asked.get(name))
    matched = status_of(head) == status_of(get) and not differ and stray == 0
    text = f"{status_of(head)} (GET {status_of(get)}); " + (
        "fields as the GET's" if not differ else
        "fields differ: " + ", ".join(f"{name} {asked.get(name)!r} (GET {got.get(name)!r})" for name in differ))
    text += "; " + ("the connection ended after it" if stray is None else f"{stray} body bytes after its head")
    if varying:
        text += f"; left out as varying: {', '.join(sorted(varying))}"
    return matched, text


def head_requests(port):
    """HEAD on every API path, without compression and with brotli, against the GET."""
    matched = 0
    for path in API_PATHS:
        for headers in ({}, {"Accept-Encoding": "br"}):
            ok, text = head_against_get(port, path, headers)
            matched += ok
            print(f"HEAD {path}{' (br)' if headers else ''}: {text}")
    print(f"HEAD answered as GET without a body: {matched} of {2 * len(API_PATHS)}")


def short_tcp_info_library(work):
    """Compiles the library that cuts TCP_INFO short into `work`; its path."""
    library = work / "short_tcp_info.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(SHORT_TCP_INFO_SOURCE), "-ldl"],
                   check=True)
    return library


def short_tcp_info(port, rate=120e3):
    """The whole dashboard read at `rate` bytes/s from a server whose TCP_INFO is cut short."""
    reader = PacedReader(port, rate)
    reader.run()
    print(f"TCP_INFO cut at {SHORT_TCP_INFO} bytes: {reader.summary()}")


def tcp_info_cut(text):
    """A cut of --old-kernel: a number of bytes, or fail."""
    if text != "fail" and not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is neither a number of bytes nor fail")
    return text


def answer_state(sock):
    """How far a connection that reads nothing has got, by a look that takes nothing: "answer begun",
    "closed", "reset" or "nothing yet"."""
    sock.setblocking(False)  # with a timeout, recv would wait for data despite MSG_DONTWAIT
    try:
        return "answer begun" if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) else "closed"
    except BlockingIOError:
        return "nothing yet"
    except ConnectionResetError:
        return "reset"
    except OSError as error:
        return type(error).__name__


def spin(server, port, silent=2, clients=560, window=3):
    """Sockets that send nothing, as a browser's preconnect, then clients that ask the whole dashboard and never
    read, past the default cap; the server's CPU time while they stay."""
    raise_descriptor_limit(silent + clients + 64)
    request = raw_request(port, "/api/dashboard-data")
    sockets = []
    try:
        for i in range(silent + clients):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            try:
                if i >= silent:
                    sockets[-1].sendall(request)
            except OSError:
                pass  # closed already: the look below sees it
        began, cpu = time.monotonic(), cpu_seconds(server.pid)
        time.sleep(window)
        cpu, took = cpu_seconds(server.pid) - cpu, time.monotonic() - began
        states = [answer_state(sock) for sock in sockets]
    finally:
        for sock in sockets:
            sock.close()
    print(f"{silent} silent sockets, then {clients} unread dashboard requests at the default cap: server CPU "
          f"{cpu:.2f} CPU-s in {took:.1f} s; the requests {dict(collections.Counter(states[silent:]))}, "
          f"the silent sockets {dict(collections.Counter(states[:silent]))}")


def fd_exhausted(server, port, rate=500e3, waiting=4, stall=2.0):
    """Requests at the gate and waiting their turn past the reader stall in a process that has no descriptor
    left; then one newcomer asks /api/health. Builds take some 20 ms, so what holds the gate is the budget of
    answers not yet delivered: readers of distinct answers of ~7 MB at `rate` bytes/s, added one at a time
    until one's answer does not begin within 1 s. That one waits at the gate; one more request joins it there.
    Each of those is read off its socket, which stays open after its answer until the end."""
    holding, sockets, outcomes = [], [], []
    while len(holding) < 100 and not sockets:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(raw_request(port, f"/api/trades?offset={100 + len(holding)}&limit=8000"))
        if select.select([sock], [], [], 1)[0]:
            holding.append(PacedReader(port, rate, sock=sock))
            holding[-1].start()
        else:
            sockets.append(sock)  # the budget is full
    if not sockets:
        sys.exit(f"{len(holding)} readers did not fill the budget of answers")
    for i in range(1 + waiting):
        sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        sockets[-1].sendall(raw_request(port, f"/api/trades?offset={i}&limit=8000", {"Accept-Encoding": "br"}))
        time.sleep(0.3 if i == 0 else 0)  # the first takes the gate's other place; the rest wait their turn
    reading = threading.Thread(target=read_answers, args=(sockets, 120, outcomes), daemon=True)
    reading.start()
    time.sleep(0.3)
    # The lowest descriptor number not open: a soft limit of it leaves none to open.
    taken = {int(fd) for fd in os.listdir(f"/proc/{server.pid}/fd")}
    limit = min(set(range(len(taken) + 1)) - taken)
    hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (limit, hard))
    time.sleep(stall + 0.5)
    came, before = time.monotonic(), list(outcomes)
    cpu = cpu_seconds(server.pid)
    holders = sum(reader.is_alive() for reader in holding)
    unanswered = before.count("no answer in time")
    try:
        health = str(fetch(port, "/api/health", timeout=30)[0])
    except (OSError, http.client.HTTPException) as error:
        health = type(error).__name__
    took, cpu = time.monotonic() - came, cpu_seconds(server.pid) - cpu
    try:
        for thread in [reading] + holding:
            thread.join(timeout=130)
    finally:
        for sock in sockets:
            sock.close()
    print(f"out of descriptors (limit {limit}), {holders} of {len(holding)} readers holding the budget and "
          f"{unanswered} of {len(sockets)} requests unanswered when the newcomer came: {waiting} waiting their turn "
          f"{dict(collections.Counter(outcomes[2:]))} ({before[2:].count('503')} 503 before the newcomer), "
          f"2 at the gate {dict(collections.Counter(outcomes[:2]))}")
    print(f"the newcomer's /api/health: {health} in {took * 1000:.0f} ms, the server using {cpu:.2f} CPU-s meanwhile")


def asking(port, path, receive_buffer):
    """A connection with a receive buffer of `receive_buffer` bytes (set before connecting, so that the window
    is of its size) that has sent its request for `path`."""
    sock = socket.socket()
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", port))
        sock.sendall(raw_request(port, path))
    except OSError:
        sock.close()
        raise
    return sock


def stopped_reader(port, seconds, taken=64 * 1024):
    """Asks /api/dashboard-data without compression on a 64 kB receive buffer, takes `taken` bytes (the head
    and a little), then nothing: when the server closed or reset the connection, looked for `seconds`."""
    try:
        with asking(port, "/api/dashboard-data", 64 * 1024) as sock:
            received = 0
            while received < taken:
                chunk = sock.recv(taken - received)
                if not chunk:
                    return f"stopped reader closed after {received:,} bytes, before it stopped"
                received += len(chunk)
            stopped = time.monotonic()
            # Unread bytes keep the socket readable: only a hangup or an error says the server let go.
            poller = select.poll()
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            events = poller.poll(seconds * 1000)
            took = time.monotonic() - stopped
    except OSError as error:
        return f"stopped reader: {type(error).__name__} before it stopped"
    if not events:
        return f"stopped reader still open {took:.1f} s after it stopped"
    kind = "reset" if events[0][1] & (select.POLLHUP | select.POLLERR) else "closed"
    return f"stopped reader {kind} {took:.1f} s after it stopped"


def old_kernel(work, env, script, cuts, cases):
    """For each cut of TCP_INFO, a paced reader of the dashboard and one that stops: at the cap under churn,
    and alone."""
    for cut in cuts:
        cut_env = dict(env, VYR_TCP_INFO_BYTES=cut)
        label = "TCP_INFO failing" if cut == "fail" else f"TCP_INFO cut at {cut} bytes"
        if {"cap", "cap-stopped"} & set(cases):
            with serving(work, OLD_KERNEL_HOURS["cap"], cut_env, FILE_LIMITS["churn"]) as (_, port):
                with wrk_churn(port, script) as out:
                    found = []
                    if "cap" in cases:
                        reader = PacedReader(port, 150e3, sock=asking(port, "/api/dashboard-data", 64 * 1024))
                        reader.run()
                        found.append(reader.summary())
                    if "cap-stopped" in cases:
                        found.append(stopped_reader(port, 30))
            print(f"{label}, at the cap under churn ({figures_of(out[0])[4]} wrk requests): " + "; ".join(found))
        if {"alone", "alone-stopped"} & set(cases):
            with serving(work, OLD_KERNEL_HOURS["alone"], cut_env) as (_, port):
                reader = None
                if "alone" in cases:
                    reader = PacedReader(port, 20e3, sock=asking(port, "/api/dashboard-data", 64 * 1024))
                    reader.start()
                found = [stopped_reader(port, 60)] if "alone-stopped" in cases else []
                if reader is not None:
                    reader.join()
                    found.insert(0, reader.summary())
            print(f"{label}, alone: " + "; ".join(found))


class SteadyReader(threading.Thread):
    """Asks `path` without compression on a socket with the system's receive buffer and reads it at `rate`
    bytes/s, a share every `step` s, watching the socket between reads. It notes the bytes its kernel has
    taken (read, or waiting to be) and when they last grew, and when and how the connection ended."""

    def __init__(self, port, rate, path="/api/dashboard-data", step=0.05):
        super().__init__(daemon=True)
        self.port, self.rate, self.path, self.step = port, rate, path, step
        self.length, self.taken, self.end, self.buffer = None, 0, "no answer", None
        self.asked = self.last_taken = self.ended = None

    def run(self):
        self.asked = self.last_taken = time.monotonic()
        deadline = self.asked + 120
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                self.buffer = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
                sock.sendall(raw_request(self.port, self.path))
                poller = select.poll()
                poller.register(sock, select.POLLRDHUP)  # a hangup or an error is always told
                received, whole, finished = bytearray(), None, None
                while time.monotonic() < deadline:
                    now = time.monotonic()
                    taken = len(received) + self.unread(sock)
                    if taken > self.taken:
                        self.taken, self.last_taken = taken, now
                    share = int(self.rate * (now - self.asked)) - len(received)
                    if share > 0:
                        with contextlib.suppress(BlockingIOError):
                            chunk = sock.recv(min(share, 1 << 20), socket.MSG_DONTWAIT)
                            if not chunk:  # every byte sent before the server's close is read
                                self.end, self.ended = "closed", finished or now
                                return
                            received += chunk
                    if whole is None and b"\r\n\r\n" in received:
                        head = received.partition(b"\r\n\r\n")[0]
                        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                        self.length = int(length.group(1)) if length else 0
                        whole = len(head) + 4 + self.length
                        deadline = min(deadline, self.asked + whole / self.rate + 35)
                    if whole is not None and len(received) >= whole:
                        self.end, self.ended = "whole", time.monotonic()
                        return
                    if finished is not None:
                        time.sleep(self.step)
                    elif events := poller.poll(self.step * 1000):
                        if events[0][1] & (select.POLLHUP | select.POLLERR):
                            self.ended = time.monotonic()
                            self.taken = max(self.taken, len(received) + self.drained(sock))
                            self.end = "whole" if whole is not None and self.taken >= whole else "reset"
                            return
                        # The server closed after its last byte: what came before is read on at the rate.
                        finished = time.monotonic()
                        poller.unregister(sock)
                self.end = "still reading"
        except OSError as error:
            self.end, self.ended = type(error).__name__, time.monotonic()

    @staticmethod
    def unread(sock):
        """Bytes the kernel holds for the socket, not yet read."""
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]

    @staticmethod
    def drained(sock):
        """Reads what is left after the connection ended: its bytes."""
        count = 0
        with contextlib.suppress(OSError):
            while chunk := sock.recv(1 << 20, socket.MSG_DONTWAIT):
                count += len(chunk)
        return count

    def after_progress(self):
        return self.ended - self.last_taken

    def summary(self):
        rate = f"{self.rate / 1e3:g} kB/s"
        if self.end == "whole":
            return f"{rate}: whole in {self.ended - self.asked:.1f} s"
        if self.end in ("reset", "closed"):
            return (f"{rate}: {self.end} at {self.taken:,} of {self.length or 0:,} bytes, "
                    f"{self.after_progress():.1f} s after its kernel last took bytes ({self.ended - self.asked:.1f} s "
                    "after asking)")
        return f"{rate}: {self.end}, {self.taken:,} of {self.length or 0:,} bytes taken"


def steady_readers(work, env, script, hours, rates, trials):
    """Readers of the dashboard at `rates` (bytes/s), all at once, at the cap under churn and alone, `trials`
    times; one line per reader, then the outcomes and medians per rate and server."""
    found = collections.defaultdict(list)  # (server, rate): readers
    for trial in range(1, trials + 1):
        for case, files in (("at the cap", FILE_LIMITS["churn"]), ("alone", None)):
            with serving(work, hours, env, files) as (_, port):
                with wrk_churn(port, script) if files else contextlib.nullcontext([]) as out:
                    readers = [SteadyReader(port, rate) for rate in rates]
                    for reader in readers:
                        reader.start()
                    for reader in readers:
                        reader.join()
            load = f", {figures_of(out[0])[4]} wrk requests" if out else ""
            buffers = sorted({reader.buffer for reader in readers if reader.buffer})
            print(f"trial {trial}, {case} (receive buffers {buffers} bytes{load}): "
                  + "; ".join(reader.summary() for reader in readers))
            for reader in readers:
                found[case, reader.rate].append(reader)
    print(f"over {trials} trials (medians):")
    for (case, rate), readers in found.items():
        ends = collections.Counter(reader.end for reader in readers)
        whole = [reader.ended - reader.asked for reader in readers if reader.end == "whole"]
        cut = [reader for reader in readers if reader.end in ("reset", "closed")]
        parts = [f"{n} {end}" for end, n in ends.items()]
        if whole:
            parts.append(f"whole in {statistics.median(whole):.1f} s")
        if cut:
            parts.append(f"cut at {statistics.median(r.taken for r in cut):,.0f} bytes, "
                         f"{statistics.median(r.after_progress() for r in cut):.1f} s after the last taken "
                         f"({min(r.after_progress() for r in cut):.1f}-{max(r.after_progress() for r in cut):.1f}), "
                         f"{statistics.median(r.ended - r.asked for r in cut):.1f} s after asking")
        print(f"  {case}, {rate / 1e3:g} kB/s: " + ", ".join(parts))


def stop(server):
    """Ctrl+C, then kill if the server is still there 15 s later."""
    if server.poll() is None:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@contextlib.contextmanager
def serving(work, hours, env, files=None):
    """The server of `hours` hourly bars on a free loopback port, with a soft RLIMIT_NOFILE of `files` when
    given, from when it answers to the end of the block."""
    port, hard = free_port(), resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit_files = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, hard))) if files else None
    server = subprocess.Popen([sys.executable, str(work / "server.py"), str(hours), str(port)], cwd=work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=limit_files)
    try:
        wait_until_serving(server, port)
        yield server, port
    finally:
        stop(server)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hours", type=int, help="hourly bars of the dashboard (1600 unless the mode says)")
    parser.add_argument("--seconds", type=int, default=5, help="length of each phase")
    parser.add_argument("--module-dir", help="a directory holding another build of the module")
    modes = parser.add_mutually_exclusive_group()
    modes.add_argument("--overload", action="store_true", help="the local overload probe instead of the phases")
    modes.add_argument("--crowd", action="store_true", help="the silent-sockets probe instead of the phases")
    modes.add_argument("--burst", action="store_true", help="/api/health on many connections at once")
    modes.add_argument("--slow-reader", action="store_true", help="a slow reader beside 560 queued builds")
    modes.add_argument("--unread", action="store_true", help="500 clients that never read, and the memory after")
    modes.add_argument("--distinct", action="store_true", help="64 distinct large answers, and the memory after")
    modes.add_argument("--fd-limit", action="store_true", help="silent sockets in a server with 24 descriptors")
    modes.add_argument("--non-readers", action="store_true",
                       help="600 clients pipelining unread requests, health checks and the server's CPU")
    modes.add_argument("--keepalive-crowd", action="store_true", help="wrk's 700 kept-alive connections and health")
    modes.add_argument("--slow-link", action="store_true", help="the dashboard read at 300 kB/s, alone and in a crowd")
    modes.add_argument("--reloads", action="store_true", help="the dashboard read 20 times in turn, and the memory")
    modes.add_argument("--churn", action="store_true", help="connect, ask, close in a loop, 48 descriptors")
    modes.add_argument("--short-tcp-info", action="store_true",
                       help="the dashboard read at 120 kB/s from a server whose TCP_INFO is cut at 200 bytes")
    modes.add_argument("--tunnel", action="store_true",
                       help="100 clients sending 100 ms after connecting, under churn at 48 descriptors")
    modes.add_argument("--silent", action="store_true",
                       help="health checks among 2,000 silent sockets that reconnect at once")
    modes.add_argument("--pipeline", action="store_true",
                       help="10,000 requests pipelined on one connection (at once, 100 at a time) and in turn")
    modes.add_argument("--head", action="store_true", help="HEAD on every API path against the GET")
    modes.add_argument("--spin", action="store_true",
                       help="the server's CPU with 560 unread dashboard requests and 2 silent sockets at its cap")
    modes.add_argument("--fd-exhausted", action="store_true",
                       help="4 requests waiting their turn in a process out of descriptors, then a newcomer")
    modes.add_argument("--old-kernel", action="store_true",
                       help="readers that go on and that stop, under cut or failing TCP_INFO, at the cap and alone")
    modes.add_argument("--steady-readers", action="store_true",
                       help="readers of the dashboard at given rates with default buffers, at the cap and alone")
    parser.add_argument("--drip", action="store_true", help="with --non-readers, a byte read every 1.9 s")
    parser.add_argument("--no-load", action="store_true",
                        help="with --overload, only Ctrl+C while building (for a large dashboard)")
    parser.add_argument("--filters", action="store_true",
                        help="with --overload, /api/trades?offset=<random 0..400> in place of the junk parameter")
    parser.add_argument("--connections", type=int, nargs="+", help="with --burst, the counts of connections")
    parser.add_argument("--cut", nargs="+", type=tcp_info_cut,
                        help="with --old-kernel (or --fd-exhausted, the first only), the bytes of TCP_INFO let "
                             "through, or fail (default: all of "
                             + ", ".join(OLD_KERNEL_CUTS) + ")")
    parser.add_argument("--cases", nargs="+", choices=OLD_KERNEL_CASES, help="with --old-kernel, the cases run")
    parser.add_argument("--rates", nargs="+", type=float, default=STEADY_RATES,
                        help="with --steady-readers, the readers' rates in kB/s")
    parser.add_argument("--trials", type=int, default=3, help="with --steady-readers, how many times both servers run")
    args = parser.parse_args()
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(args.module_dir), env.get("PYTHONPATH")]))
    without_wrk = (args.crowd or args.burst or args.slow_reader or args.unread or args.distinct or args.fd_limit
                   or args.non_readers or args.slow_link or args.reloads or args.churn or args.short_tcp_info
                   or args.silent or args.pipeline or args.head or args.spin or args.fd_exhausted)
    if not without_wrk and shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")
    few_files = next((files for mode, files in FILE_LIMITS.items() if getattr(args, mode)), None)
    hours = args.hours or next((hours for mode, hours in MODE_HOURS.items() if getattr(args, mode)), 1600)

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        (work / "zadodo" / "dist").mkdir(parents=True)
        (work / "zadodo" / "dist" / "index.html").write_text("<html></html>")
        (work / "server.py").write_text(SERVER)
        script = work / "report.lua"
        script.write_text((FILTERS if args.filters else JUNK) if args.overload else REPORT)
        if args.short_tcp_info or args.old_kernel or (args.fd_exhausted and args.cut):
            env["LD_PRELOAD"] = str(short_tcp_info_library(work))
        if args.fd_exhausted and args.cut:
            env["VYR_TCP_INFO_BYTES"] = args.cut[0]
        if args.old_kernel:
            old_kernel(work, env, script, args.cut or OLD_KERNEL_CUTS, args.cases or OLD_KERNEL_CASES)
            return
        if args.steady_readers:
            steady_readers(work, env, script, hours, [rate * 1e3 for rate in args.rates], args.trials)
            return
        with serving(work, hours, env, few_files) as (server, port):
            if args.overload:
                overload(server, port, script, load=not args.no_load)
                return
            probes = {"crowd": lambda: crowd(port), "burst": lambda: burst(port, args.connections or [600, 1000]),
                      "slow_reader": lambda: slow_reader(port), "unread": lambda: unread(server, port),
                      "distinct": lambda: distinct(server, port), "fd_limit": lambda: descriptor_limit(port),
                      "non_readers": lambda: non_readers(server, port, drip=1.9 if args.drip else None),
                      "keepalive_crowd": lambda: keepalive_crowd(port, script), "slow_link": lambda: slow_link(port),
                      "reloads": lambda: reloads(server, port), "churn": lambda: churn(port),
                      "short_tcp_info": lambda: short_tcp_info(port), "tunnel": lambda: tunnel(port, script),
                      "silent": lambda: silent(port), "pipeline": lambda: pipeline(port),
                      "head": lambda: head_requests(port), "spin": lambda: spin(server, port),
                      "fd_exhausted": lambda: fd_exhausted(server, port)}
            for mode, probe in probes.items():
                if getattr(args, mode):
                    probe()
                    return
            size = len(fetch(port, "/api/dashboard-data")[1])
            began = time.perf_counter()
            status, body = fetch(port, "/api/dashboard-data", {"Accept-Encoding": "br"})
            first = time.perf_counter() - began
            began = time.perf_counter()
            fetch(port, "/api/dashboard-data", {"Accept-Encoding": "br"})
            second = time.perf_counter() - began
            print(f"/api/dashboard-data: {size} bytes, {len(body)} with brotli; "
                  f"first brotli fetch {first * 1000:.0f} ms, second {second * 1000:.0f} ms")

            line("/api/health, 64 connections alone", figures(wrk(port, "/api/health", 64, args.seconds, script)))
            heavy = wrk(port, "/api/dashboard-data", 16, args.seconds + 2, script, ["Accept-Encoding: br"])
            time.sleep(1)
            health = figures(wrk(port, "/api/health", 64, args.seconds, script))
            dashboard = figures(heavy)
            line("/api/health, 64 connections beside brotli", health)
            line("/api/dashboard-data, 16 brotli clients", dashboard)

            began = time.perf_counter()
            server.send_signal(signal.SIGINT)
            server.wait(timeout=60)
            print(f"Ctrl+C to exit: {(time.perf_counter() - began) * 1000:.0f} ms")


if __name__ == "__main__":
    main()

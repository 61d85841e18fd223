"""Load on the dashboard server: /api/health throughput and p99 latency alone, then while
16 clients fetch the whole dashboard with brotli. Needs wrk (Debian package `wrk`:
apt-get install wrk).

    .venv/bin/python bench/dashboard_load.py [--hours N] [--seconds S] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --overload [--hours N] [--module-dir DIR]
    .venv/bin/python bench/dashboard_load.py --crowd [--hours N] [--module-dir DIR]

The server runs in a child process on a loopback port with a dashboard of N hourly bars
(minute bars inside; a trade every 5 bars); every phase lasts S seconds, and the child is
stopped with Ctrl+C. --module-dir puts another build of the module first on the child's
path, to compare builds.

--overload is a local overload instead (--no-load skips to its last step): wrk with 4 threads and 600 connections for 12 s,
every request /api/trades?junk=<random> with Accept-Encoding: br, while another client
asks /api/health every 0.25 s on a new connection. It reports the health checks
answered and their latency, the server's memory at the start, at its peak and 6 s after
the clients left, then Ctrl+C while five answers (one per coding) are being built.
Use --hours 20300 for the dashboard of ~8,600 trades (~18 MB of JSON).

--crowd is the connection cap under silent sockets instead: 40 clients ask
/api/trades?offset=<i>&limit=8000 with Accept-Encoding: br (each a different answer, so
they queue for their builds); 0.3 s later 2,000 sockets connect and send nothing, and one
more client asks /api/health. It reports how many of the 40 got their answer (--hours
20800 gives about 8,860 trades); it needs no wrk.
"""

import argparse
import collections
import http.client
import json
import statistics
import threading
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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


# Every request its own junk parameter, brotli accepted.
JUNK = textwrap.dedent("""
    init = function(args)
      math.randomseed(os.time() * 1000 + math.floor(os.clock() * 1e6) + (args[1] and tonumber(args[1]) or 0))
    end
    request = function()
      return wrk.format("GET", "/api/trades?junk=" .. math.random(1, 2000000000), {["Accept-Encoding"] = "br"})
    end
""") + REPORT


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


def wrk(port, path, connections, seconds, script, headers=()):
    command = ["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s",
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
    """/api/health every 0.25 s on a new connection, each given 2 s."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.tries, self.latencies, self.done = port, 0, [], threading.Event()

    def run(self):
        while not self.done.is_set():
            began = time.perf_counter()
            self.tries += 1
            try:
                if fetch(self.port, "/api/health", timeout=2)[0] == 200:
                    self.latencies.append((time.perf_counter() - began) * 1000)
            except OSError:
                pass
            self.done.wait(max(0.0, 0.25 - (time.perf_counter() - began)))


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
    """wrk's 600 connections with junk queries for 12 s, health checks beside them, the server's memory."""
    start = rss_mib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    checks = HealthChecks(port)
    checks.start()
    out, _ = wrk(port, "/", 600, 12, script).communicate()
    rate, p50, p99, errors, requests = figures_of(out)
    kinds = re.search(r"ERRORS (.*)", out)
    checks.done.set()
    checks.join()
    left = time.monotonic()
    time.sleep(6)
    after = rss_mib(server.pid)
    sampler.done.set()
    sampler.join()
    print(f"wrk: {requests} requests, {rate:.0f} req/s, p50 {p50:.1f} ms, p99 {p99:.1f} ms, {errors} errors"
          + (f" ({kinds.group(1)})" if kinds else ""))
    answered = checks.latencies
    if answered:
        print(f"/api/health: {len(answered)} of {checks.tries} answered; latency median "
              f"{statistics.median(answered):.1f} ms, max {max(answered):.1f} ms")
    else:
        print(f"/api/health: 0 of {checks.tries} answered")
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
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < silent + queued + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, silent + queued + 64), hard))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hours", type=int, default=1600, help="hourly bars of the dashboard")
    parser.add_argument("--seconds", type=int, default=5, help="length of each phase")
    parser.add_argument("--module-dir", help="a directory holding another build of the module")
    parser.add_argument("--overload", action="store_true", help="the local overload probe instead of the phases")
    parser.add_argument("--crowd", action="store_true", help="the silent-sockets probe instead of the phases")
    parser.add_argument("--no-load", action="store_true",
                        help="with --overload, only Ctrl+C while building (for a large dashboard)")
    args = parser.parse_args()
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(args.module_dir), env.get("PYTHONPATH")]))
    if not args.crowd and shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        (work / "zadodo" / "dist").mkdir(parents=True)
        (work / "zadodo" / "dist" / "index.html").write_text("<html></html>")
        (work / "server.py").write_text(SERVER)
        script = work / "report.lua"
        script.write_text(JUNK if args.overload else REPORT)
        port = free_port()
        server = subprocess.Popen([sys.executable, str(work / "server.py"), str(args.hours), str(port)], cwd=work,
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_until_serving(server, port)
            if args.overload:
                overload(server, port, script, load=not args.no_load)
                return
            if args.crowd:
                crowd(port)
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
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()


if __name__ == "__main__":
    main()

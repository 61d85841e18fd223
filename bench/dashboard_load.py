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
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import textwrap
import time

from load_crowd_modes import (burst, churn, crowd, descriptor_limit, head_requests, keepalive_crowd, overload, pipeline,
                              silent, tunnel)
from load_reader_modes import (OLD_KERNEL_CASES, OLD_KERNEL_CUTS, distinct, fd_exhausted, non_readers, old_kernel,
                               reloads, short_tcp_info, short_tcp_info_library, slow_link, slow_reader, spin,
                               steady_readers, unread)
from load_support import FILE_LIMITS, FILTERS, JUNK, REPORT, fetch, figures, line, serving, wrk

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

# The dashboard of the modes that need another than --hours' default.
MODE_HOURS = {"fd_exhausted": 20300, "steady_readers": 300}
# --steady-readers' rates, in kB/s.
STEADY_RATES = [5, 20, 60, 150, 500]


def tcp_info_cut(text):
    """A cut of --old-kernel: a number of bytes, or fail."""
    if text != "fail" and not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is neither a number of bytes nor fail")
    return text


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

"""Ctrl+C under load, many times: each trial starts a server process (plot of a dashboard
of ~8,800 trades), loads it with wrk (4 threads, 600 connections) on /api/trades with a
random offset and limit per request, and sends SIGINT 0.2-3.5 s later. Needs wrk
(Debian package `wrk`).

    .venv/bin/python bench/sigint_trials.py [--trials N] [--jobs J] [--hours H] [--module-dir DIR]

The server script wraps plot() in try/except KeyboardInterrupt. A trial is clean when the
process printed the shutdown line and exited 0 within 30 s; any other end (a signal, an
exception escaping after plot() returned, a hang) is printed with the process's last
lines. Prints one line per trial that was not clean and a summary at the end, with the
times from SIGINT to exit (median and worst). --jobs runs that many trials at once.
"""

import argparse
import concurrent.futures
import os
import pathlib
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from dashboard_load import SERVER as LOAD_SERVER  # noqa: E402
from load_support import fetch, free_port  # noqa: E402

# dashboard_load's server, its plot() wrapped as a script that stops on Ctrl+C would wrap it.
PLOT = "vyr.DashboardGenerator().plot(dashboard, port, False)\n"
assert LOAD_SERVER.endswith(PLOT)
SERVER = (LOAD_SERVER.removesuffix(PLOT) + "try:\n    " + PLOT
          + 'except KeyboardInterrupt:\n    print("KeyboardInterrupt at plot()", flush=True)\n')

# Every request a random page of the trades, so that every answer is different.
PAGES = textwrap.dedent("""
    init = function(args)
      math.randomseed(os.time() * 1000 + math.floor(os.clock() * 1e6) + (args[1] and tonumber(args[1]) or 0))
    end
    request = function()
      return wrk.format("GET", "/api/trades?offset=" .. math.random(0, 9000) .. "&limit=" .. math.random(1, 9000))
    end
""")

SHUTDOWN_LINE = "👋 Shutdown signal received, stopping server..."


def wait_until_serving(process, port, deadline=300.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            return False
        try:
            if fetch(port, "/api/health", timeout=5)[0] == 200:
                return True
        except OSError:
            time.sleep(0.05)
    return False


def trial(index, args, work, env):
    """One server, loaded and stopped: (clean, KeyboardInterrupt caught at plot(), seconds from SIGINT
    to exit, description). The port is picked free and freed before the server binds it, so another
    trial's server may take it first: that trial is run again on another port."""
    for _ in range(3):
        outcome = trial_on_a_port(index, args, work, env)
        if PORT_TAKEN not in outcome[3]:
            break
    return outcome


PORT_TAKEN = "Address already in use"


def trial_on_a_port(index, args, work, env):
    port = free_port()
    server = subprocess.Popen([sys.executable, str(work / "server.py"), str(args.hours), str(port)], cwd=work,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    reader = threading.Thread(target=lambda: output.extend(server.stdout), daemon=True)
    reader.start()
    load = None
    try:
        if not wait_until_serving(server, port):
            return False, False, None, f"trial {index}: not serving (exit {server.poll()})"
        load = subprocess.Popen(["wrk", "-t", "4", "-c", "600", "-d", "60s", "--timeout", "30s",
                                 "-s", str(work / "pages.lua"), f"http://127.0.0.1:{port}/"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        delay = random.uniform(0.2, 3.5)
        time.sleep(delay)
        began = time.perf_counter()
        server.send_signal(signal.SIGINT)
        try:
            code = server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        took = time.perf_counter() - began
    finally:
        if load is not None:
            load.kill()
            load.wait()
        if server.poll() is None:
            server.kill()
            server.wait()
        reader.join(timeout=5)
    lines = [line.rstrip("\n") for line in output]
    clean = code == 0 and SHUTDOWN_LINE in lines
    caught = "KeyboardInterrupt at plot()" in lines
    what = "hang" if code is None else f"exit {code}"
    tail = " | ".join(lines[-4:])
    return clean, caught, took, f"trial {index}: {what} {took:.2f} s after SIGINT (sent {delay:.2f} s into the load): {tail}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=1, help="trials at once")
    parser.add_argument("--hours", type=int, default=20800, help="hourly bars of the dashboard (8,859 trades)")
    parser.add_argument("--module-dir", help="a directory holding another build of the module")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (apt-get install wrk)")
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(args.module_dir), env.get("PYTHONPATH")]))

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        (work / "zadodo" / "dist").mkdir(parents=True)
        (work / "zadodo" / "dist" / "index.html").write_text("<html></html>")
        (work / "server.py").write_text(SERVER)
        (work / "pages.lua").write_text(PAGES)
        clean, caught, times = 0, 0, []
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            runs = [pool.submit(trial, i, args, work, env) for i in range(args.trials)]
            for run in concurrent.futures.as_completed(runs):
                ok, interrupted, took, description = run.result()
                if took is not None:
                    times.append(took)
                clean += ok
                caught += interrupted
                if not ok:
                    print(description, flush=True)
    print(f"clean: {clean} of {args.trials} (KeyboardInterrupt caught at plot(): {caught})", end="")
    if times:
        print(f"; SIGINT to exit: median {statistics.median(times) * 1000:.0f} ms, worst {max(times) * 1000:.0f} ms")
    else:
        print()


if __name__ == "__main__":
    main()

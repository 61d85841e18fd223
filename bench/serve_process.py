"""What serving the dashboard from another process costs, forked or spawned (medians of repeated runs).

    .venv/bin/python bench/serve_process.py [--bars N] [--runs R]

The bars are those of the "export" scale section (minute bars, one trade per 20 bars: 50,000
trades at 1,000,000 bars). Three figures, each the median of R runs: the backtest and the
dashboard built in this process (what the spawned process does once it has started and received
the table); the time from a forked process's start, given the dashboard built here, until
/api/health answers; and the same for a spawned process that runs examples/serve_dashboard.py
on the table and the settings. Each server is terminated and joined before the next starts.
"""

import argparse
import http.client
import multiprocessing
import os
import pathlib
import signal
import statistics
import sys
import time

import vyr

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))   # spawned processes take this path too
import serve_dashboard  # noqa: E402
from load_support import fetch, free_port  # noqa: E402
from scale_export import bars  # noqa: E402

SETTINGS = {"initial_capital": 100_000.0, "enable_dynamic_tp_sl": False}


def build(table):
    result = vyr.TradingEngine(**SETTINGS).run_with_signals(table)
    generator = vyr.DashboardGenerator(initial_capital=SETTINGS["initial_capital"])
    return generator, generator.generate_dashboard(result, table)


def serve_forked(generator, dashboard, port):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    generator.plot(dashboard, port, False)


def quietly(target, *args):
    """Runs the target with standard output, where plot prints its lines, sent to /dev/null."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    target(*args)


def answers(port):
    try:
        return fetch(port, "/api/health", timeout=5)[0] == 200
    except (OSError, http.client.HTTPException):
        return False


def seconds_until_served(context, target, args, port):
    """Starts the process and times it until the dashboard answers; then stops it."""
    server = multiprocessing.get_context(context).Process(target=quietly, args=(target, *args, port), daemon=True)
    began = time.perf_counter()
    server.start()
    try:
        while not answers(port):
            if not server.is_alive():
                raise RuntimeError(f"the {context} server ended with exit code {server.exitcode}")
            time.sleep(0.005)
        return time.perf_counter() - began
    finally:
        server.terminate()
        server.join()


def median(measure, runs):
    return statistics.median(measure() for _ in range(runs))


def timed(work):
    began = time.perf_counter()
    work()
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    table = bars(args.bars)
    generator, dashboard = build(table)
    print(f"{args.bars:,} bars, {len(dashboard.extended_trades):,} trades, medians of {args.runs} runs")
    print(f"backtest and dashboard built in this process: {median(lambda: timed(lambda: build(table)), args.runs):.3f} s")
    forked = median(lambda: seconds_until_served("fork", serve_forked, (generator, dashboard), free_port()),
                    args.runs)
    print(f"forked, dashboard given:      answers {forked:.3f} s after its start")
    spawned = median(lambda: seconds_until_served("spawn", serve_dashboard.serve, (table, SETTINGS), free_port()),
                     args.runs)
    print(f"spawned, table and settings:  answers {spawned:.3f} s after its start")


if __name__ == "__main__":
    main()

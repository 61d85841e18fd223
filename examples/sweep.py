"""Parameter sweep: a grid of moving-average crossovers, backtested across processes.

    .venv/bin/python examples/sweep.py [--bars N] [--workers N] [--no-dask] [--scheduler ADDRESS]

A backtest holds the interpreter lock for its whole run, so threads cannot run backtests
side by side; processes can. Each task rebuilds the bars in its own process (once per
process) and sends back plain figures, never result objects. The grid runs once in this
process, then over a ProcessPoolExecutor, and, when dask.distributed is installed
(pip install ".[dask]" in a clone), on Dask: on a LocalCluster of --workers processes, or,
with --scheduler tcp://HOST:PORT, on the workers of a running cluster, whose machines need
duzar installed as this one does; the example stops before any backtest when that scheduler
has not answered with a worker within 30 s. Every run must give the figures of the first one.
"""

import argparse
import asyncio
import functools
import importlib
import itertools
import multiprocessing
import os
import pathlib
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd

import vyr

FAST = (5, 10, 20, 30, 50, 80)
SLOW = (100, 150, 200, 300, 400, 600)


@functools.lru_cache(maxsize=2)
def hourly_bars(count, seed=11):
    """`count` hourly bars of a random walk, the same in every process (built once per process)."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.002, count)))
    spread = np.abs(rng.normal(0.0, 0.002, count)) * close
    return pd.DataFrame({
        "timestamp": 1_500_000_000 + np.arange(count, dtype=np.int64) * 3600,
        "open": np.concatenate([[close[0]], close[:-1]]),
        "high": close + spread,
        "low": close - spread,
        "close": close,
    })


def moving_average(values, window):
    sums = np.cumsum(np.concatenate([[0.0], values]))
    out = np.empty_like(values)
    out[:window - 1] = np.nan
    out[window - 1:] = (sums[window:] - sums[:-window]) / window
    return out


def evaluate(params, bar_count):
    """One backtest of the grid: long while the fast average is above the slow one, short
    otherwise, flat until the slow one has its first full window; plain figures back."""
    fast, slow = params
    data = hourly_bars(bar_count).copy(deep=False)  # the cached bars stay without a signal column
    close = data["close"].to_numpy()
    fast_mean, slow_mean = moving_average(close, fast), moving_average(close, slow)
    data["signal"] = np.where(np.isnan(slow_mean), 0, np.where(fast_mean > slow_mean, 1, -1)).astype(np.int64)
    engine = vyr.TradingEngine(initial_capital=100_000.0, commission=0.01, contract_size=200.0,
                               enable_dynamic_tp_sl=False)
    result = engine.run_with_signals(data)
    return {"fast": fast, "slow": slow, "total_return": result.total_return, "trades": result.total_trades,
            "max_drawdown": result.metrics["max_drawdown"], "sharpe_ratio": result.metrics["sharpe_ratio"]}


def timed(run):
    start = time.perf_counter()
    figures = run()
    return figures, time.perf_counter() - start


INSTALL_HINT = 'pip install ".[dask]" in a clone of duzar'
# One deadline for a running cluster: its scheduler answers and has a worker within it.
REACH_SECONDS = 30
# How long Dask keeps retrying a refused port or a host it cannot resolve.
CONNECT_SECONDS = 5


def on_client(client, grid, bar_count):
    """The grid through a Dask client: bars built once per worker (untimed, as for the pool),
    then the timed run; the figures in grid order."""
    # The workers of a cluster have no copy of this script, and a function of __main__
    # travels by name: send them the file and its functions under the file's module name.
    client.upload_file(__file__)
    tasks = importlib.import_module(pathlib.Path(__file__).stem)
    client.run(tasks.hourly_bars, bar_count)
    return timed(lambda: client.gather(client.map(tasks.evaluate, grid, bar_count=bar_count)))


def on_local_cluster(grid, bar_count, workers):
    """The grid on a local Dask cluster of `workers` processes."""
    from dask.distributed import Client, LocalCluster

    start = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        started = time.perf_counter() - start
        figures, seconds = on_client(client, grid, bar_count)
    return figures, seconds, f"Dask LocalCluster of {workers} workers", started


async def first_worker(address):
    """None once the scheduler at `address` has answered and has a worker, within REACH_SECONDS;
    else the reason. Anything that is not a scheduler (an HTTP port) never answers."""
    from dask.distributed import Client

    answered = False
    client = Client(address, asynchronous=True, timeout=CONNECT_SECONDS)
    try:
        async with asyncio.timeout(REACH_SECONDS) as deadline:
            await client
            answered = True
            await client.wait_for_workers(1)
    except (OSError, ValueError) as error:  # a TimeoutError is an OSError; a ValueError, no address
        if not deadline.expired():
            return unreachable(address, error)
        if answered:
            return f"the scheduler at {address} has had no worker for {REACH_SECONDS} s"
        return (f"nothing at {address} answered as a Dask scheduler within {REACH_SECONDS} s "
                "(is it the scheduler's own port, not its HTTP port?)")
    finally:
        await client.close()
    return None


def unreachable(address, error):
    return f"cannot reach a Dask scheduler at {address}: {error}"


def connect(address):
    """A client of the running cluster at `address` once it has a worker; ends the program with
    the reason when that does not happen within REACH_SECONDS."""
    from dask.distributed import Client

    if reason := asyncio.run(first_worker(address)):
        sys.exit(reason)
    # The scheduler has just answered; the runs' own client may still find it gone.
    try:
        return Client(address, timeout=CONNECT_SECONDS)
    except (OSError, ValueError) as error:
        sys.exit(unreachable(address, error))


def on_scheduler(grid, bar_count, client, address):
    """The grid on the workers of the running cluster that `client` reaches."""
    with client:
        figures, seconds = on_client(client, grid, bar_count)
        workers = len(client.nthreads())
    return figures, seconds, f"Dask cluster at {address}, {workers} workers", None


def dask_installed():
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=500_000, help="hourly bars per backtest")
    parser.add_argument("--workers", type=int, default=min(os.cpu_count() or 1, 8), help="processes")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask run")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the Dask stage on a running cluster, e.g. tcp://10.0.0.5:8786, "
                             "in place of a LocalCluster")
    args = parser.parse_args()
    if args.scheduler and args.no_dask:
        parser.error("--scheduler asks for the Dask run that --no-dask skips")
    if args.scheduler and not dask_installed():
        sys.exit(f"--scheduler needs dask.distributed: {INSTALL_HINT}")
    # The cluster is reached first, so that a wrong address fails before the long runs.
    client = connect(args.scheduler) if args.scheduler else None
    grid = [(fast, slow) for fast, slow in itertools.product(FAST, SLOW) if fast < slow]
    print(f"{len(grid)} backtests of {args.bars:,} hourly bars each")

    serial, serial_seconds = timed(lambda: [evaluate(params, args.bars) for params in grid])
    print(f"one process: {serial_seconds:.2f} s")

    # Fresh interpreters: forking a process that already runs threads (NumPy's) is unsafe.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=args.workers, mp_context=context) as pool:
        # Each process imports the libraries and builds the bars once before the timing.
        list(pool.map(hourly_bars, [args.bars] * args.workers))
        parallel, parallel_seconds = timed(lambda: list(pool.map(evaluate, grid, [args.bars] * len(grid))))
    assert parallel == serial, "the processes must give the same figures"
    print(f"{args.workers} processes: {parallel_seconds:.2f} s, speed-up {serial_seconds / parallel_seconds:.1f}x")

    if args.scheduler:
        dask_run = on_scheduler(grid, args.bars, client, args.scheduler)
    elif not args.no_dask and dask_installed():
        dask_run = on_local_cluster(grid, args.bars, args.workers)
    else:
        dask_run = None
    if dask_run is not None:
        figures, seconds, where, started = dask_run
        assert figures == serial, "the cluster must give the same figures"
        ready = "" if started is None else f" (ready in {started:.1f} s)"
        print(f"{where}: {seconds:.2f} s{ready}, speed-up {serial_seconds / seconds:.1f}x, "
              "figures equal to the serial run")
    elif not args.no_dask:
        print(f"Dask run skipped: dask.distributed is not installed ({INSTALL_HINT})")

    print("\nbest five by total return:")
    table = pd.DataFrame(serial).sort_values("total_return", ascending=False).head(5)
    print(table.to_string(index=False, float_format=lambda v: f"{v:.4f}"))


if __name__ == "__main__":
    main()

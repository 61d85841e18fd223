"""End-to-end timings of TradingEngine runs from Python (medians of repeated runs).

    .venv/bin/python bench/engine_end_to_end.py [bars] [--allocations]

The first section is the signal-column run over hourly bars with a moving-average
stop-and-reverse and no levels, in four cases: the same engine run again and again, a
new engine for each run, a new engine after 320 MB of NumPy temporaries were made and
freed, and a new engine after pandas computed the next signal column (a parameter
sweep). Each gives the median time of 9 runs and the calling thread's minor page faults
per run; then the memory one result holds. With --allocations (needs heaptrack), the
bytes allocated per run through the C allocator are counted exactly (large result blocks
handed out again by the library's own store are not among them): the script runs itself
under heaptrack with 2 and with 12 runs and divides the difference.
"""

import argparse
import gc
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import vyr


def median_seconds(run, repeat=7):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def crossover_signal(close_series, fast, slow):
    """The stop-and-reverse signal of a fast and a slow moving average of the close."""
    fast_mean = close_series.rolling(fast, min_periods=1).mean().to_numpy()
    slow_mean = close_series.rolling(slow, min_periods=1).mean().to_numpy()
    return np.where(fast_mean > slow_mean, 1, -1).astype(np.int64)


def hourly_crossover_frame(n, fast=8, slow=32):
    """Hourly bars of a random walk and a moving-average stop-and-reverse signal column."""
    rng = np.random.default_rng(7)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.004, n)))
    ts = 1_500_000_000 + np.arange(n, dtype=np.int64) * 3600
    return pd.DataFrame({"timestamp": ts, "open": close, "high": close * 1.002, "low": close * 0.998,
                         "close": close, "volume": np.ones(n),
                         "signal": crossover_signal(pd.Series(close), fast, slow)})


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def numpy_temporaries():
    """320 MB of NumPy temporaries, written and freed, as a workload between runs leaves them."""
    blocks = [np.ones(10_000_000) for _ in range(4)]
    del blocks


def minor_faults():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def timed_runs(data, before_run, new_engine, runs=9):
    """Median seconds and minor page faults per run; before_run's own work is not counted."""
    engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)
    engine.run_with_signals(data)  # the engine's first run
    times = []
    faults = 0
    for _ in range(runs):
        frame = before_run(data)
        gc.collect()
        start_faults = minor_faults()
        start = time.perf_counter()
        if new_engine:
            engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)
        result = engine.run_with_signals(frame)
        del result
        times.append(time.perf_counter() - start)
        faults += minor_faults() - start_faults
    return statistics.median(times), faults / runs


def run_with_signals_figures(n):
    data = hourly_crossover_frame(n)
    close_series = data["close"]
    sweep = iter(range(28, 37))  # slow windows around 32: about as many trades as the other cases

    def next_signal_column(frame):
        frame = frame.copy(deep=False)
        frame["signal"] = crossover_signal(close_series, 8, next(sweep))
        return frame

    def after_temporaries(frame):
        numpy_temporaries()
        return frame

    cases = [("the same engine run again and again", lambda frame: frame, False),
             ("a new engine for each run", lambda frame: frame, True),
             ("a new engine after 320 MB of NumPy temporaries", after_temporaries, True),
             ("a new engine after pandas computed the next signal column", next_signal_column, True)]
    figures = [(name, *timed_runs(data, before_run, new_engine)) for name, before_run, new_engine in cases]
    best = min(median for _, median, _ in figures)

    # What one result holds: the growth of resident memory for one more result kept alive,
    # once earlier results hold whatever memory the process had kept for reuse.
    engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)
    results = []
    growth = []
    for _ in range(7):
        gc.collect()
        before = resident_bytes()
        results.append(engine.run_with_signals(data))
        growth.append(resident_bytes() - before)
    held = statistics.median(growth[-3:])
    result = results[-1]
    print(f"run_with_signals, {n} hourly bars, {result.total_trades} trades, no levels; median of 9 runs:")
    for name, median, faults in figures:
        print(f"  {name}: {median * 1e3:.1f} ms ({n / median / 1e6:.1f} M bars/s), "
              f"{median / best:.2f}x the best, {faults:.0f} minor page faults per run")
    print(f"  the result holds {held / (1 << 20):.1f} MB")
    return held


def repeat_runs(n, runs):
    """The child of allocated_per_run: the frame, then `runs` runs."""
    data = hourly_crossover_frame(n)
    engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)
    for _ in range(runs):
        engine.run_with_signals(data)


def allocated_per_run(n, held):
    """Bytes allocated by one run, from heaptrack's size histogram of 2 and of 12 runs."""
    if shutil.which("heaptrack") is None or shutil.which("heaptrack_print") is None:
        print("  allocations per run: heaptrack is not installed")
        return
    totals = {}
    with tempfile.TemporaryDirectory() as folder:
        for runs in (2, 12):
            trace = pathlib.Path(folder, f"runs{runs}")
            subprocess.run(["heaptrack", "-o", str(trace), sys.executable, __file__, str(n), "--repeat", str(runs)],
                           check=True, capture_output=True)
            histogram = pathlib.Path(folder, f"histogram{runs}")
            subprocess.run(["heaptrack_print", next(pathlib.Path(folder).glob(f"runs{runs}*")), "-H", histogram],
                           check=True, capture_output=True)
            totals[runs] = sum(int(size) * int(count) for size, count in
                               (line.split() for line in histogram.read_text().splitlines()))
    per_run = (totals[12] - totals[2]) / 10
    print(f"  allocated per run: {per_run / (1 << 20):.1f} MB; per run / result {per_run / held:.2f}")


def make_frame(n):
    rng = np.random.default_rng(7)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    ts = 1_600_000_000 + np.arange(n, dtype=np.int64) * 60
    signal = np.where((np.arange(n) // 20) % 2 == 0, 1, -1).astype(np.int64)
    return pd.DataFrame({"timestamp": ts, "open": close, "high": close * 1.001, "low": close * 0.999,
                         "close": close, "volume": np.ones(n), "signal": signal})


class CrossoverStrategy:
    """A vectorised moving-average crossover; its own work is timed separately."""

    def __init__(self):
        self.own_seconds = 0.0

    def generate_signals(self, df):
        start = time.perf_counter()
        close = df["close"]
        fast, slow = close.rolling(10).mean(), close.rolling(40).mean()
        answer = pd.Series(np.where(fast > slow, 1, -1), dtype=np.int64)
        self.own_seconds += time.perf_counter() - start
        return answer


class FixedSignals:
    """Answers with signals made in advance, so a timing holds the engine's work only."""

    def __init__(self, signals):
        self.signals = pd.Series(signals, dtype=np.int64)

    def generate_signals(self, df):
        return self.signals


def hourly(minutes):
    """Main bars of 60 minute bars each."""
    g = minutes.groupby(np.arange(len(minutes)) // 60)
    return pd.DataFrame({"timestamp": g["timestamp"].first().to_numpy(), "open": g["open"].first().to_numpy(),
                         "high": g["high"].max().to_numpy(), "low": g["low"].min().to_numpy(),
                         "close": g["close"].last().to_numpy(), "volume": g["volume"].sum().to_numpy()})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bars", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--allocations", action="store_true", help="count bytes allocated per run with heaptrack")
    parser.add_argument("--repeat", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    n = args.bars
    if args.repeat is not None:
        repeat_runs(n, args.repeat)
        return
    held = run_with_signals_figures(n)
    if args.allocations:
        allocated_per_run(n, held)

    data = make_frame(n)
    engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)

    result = engine.run_with_signals(data)
    curve = median_seconds(lambda: result.equity_curve)
    trades = median_seconds(lambda: result.trades)
    print(f"reading equity_curve once: {curve * 1e3:.1f} ms; trades once: {trades * 1e3:.1f} ms "
          f"({result.total_trades} trades)")

    strategy = CrossoverStrategy()
    outside = []
    for _ in range(7):
        strategy.own_seconds = 0.0
        start = time.perf_counter()
        engine.execute_backtest(strategy, data)
        outside.append(time.perf_counter() - start - strategy.own_seconds)
    columns = {c: data[c].to_numpy() for c in ["timestamp", "open", "high", "low", "close", "volume"]}
    pandas_build = median_seconds(lambda: pd.DataFrame(columns))
    outside_median = statistics.median(outside)
    print(f"execute_backtest, {n} bars: {outside_median * 1e3:.1f} ms outside the strategy; "
          f"pandas builds the same frame in {pandas_build * 1e3:.1f} ms; ratio {outside_median / pandas_build:.2f}")

    # Levels from each entry bar's range, resolved on the minute bars.
    main_bars = hourly(data)
    hourly_signal = FixedSignals(np.where((np.arange(len(main_bars)) // 5) % 2 == 0, 1, -1))
    levels = vyr.TradingEngine(commission=0.01)
    intrabar = median_seconds(lambda: levels.run_intrabar_backtest(hourly_signal, main_bars, data))
    trades = levels.run_intrabar_backtest(hourly_signal, main_bars, data).total_trades
    print(f"run_intrabar_backtest, {len(main_bars)} main bars over {n} minute bars: {intrabar * 1e3:.1f} ms median "
          f"({trades} trades)")

    strategies = [FixedSignals(data["signal"].to_numpy() * side) for side in (1, -1, 1, -1)]
    portfolio = median_seconds(lambda: engine.run_multi_strategy(strategies, data))
    print(f"run_multi_strategy, 4 strategies over {n} bars: {portfolio * 1e3:.1f} ms median")


if __name__ == "__main__":
    main()

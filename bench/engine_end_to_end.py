"""End-to-end timings of TradingEngine runs from Python (medians of repeated runs).

    .venv/bin/python bench/engine_end_to_end.py [bars]
"""

import statistics
import sys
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
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    data = make_frame(n)
    engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)

    run = median_seconds(lambda: engine.run_with_signals(data))
    result = engine.run_with_signals(data)
    curve = median_seconds(lambda: result.equity_curve)
    trades = median_seconds(lambda: result.trades)
    print(f"run_with_signals, {n} bars: {run * 1e3:.1f} ms median, {n / run / 1e6:.1f} M bars/s "
          f"({result.total_trades} trades)")
    print(f"  reading equity_curve once: {curve * 1e3:.1f} ms; trades once: {trades * 1e3:.1f} ms")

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

"""Quickstart: backtest strategies on generated daily bars and print a summary.

Run it with scripts/run_example.sh (or .venv/bin/python examples/quickstart.py once installed).
With --plot it ends by serving the dashboard in the browser until Ctrl+C.
"""

import sys
from pathlib import Path

import numpy as np
import pandas as pd

import vyr


def daily_bars(days=750, seed=42):
    """Daily bars of a random walk, the same on every run."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0003, 0.012, days)))
    open_ = np.concatenate([[100.0], close[:-1]])
    spread = np.abs(rng.normal(0, 0.006, days)) * close
    return pd.DataFrame({
        "timestamp": 1_577_836_800 + np.arange(days, dtype=np.int64) * 86_400,  # from 2020-01-01, in seconds
        "open": open_,
        "high": np.maximum(open_, close) + spread,
        "low": np.minimum(open_, close) - spread,
        "close": close,
        "volume": rng.integers(1_000, 10_000, days).astype(np.float64),
    })


class MovingAverageCrossover:
    """Long while the fast average is above the slow one, short otherwise."""

    def __init__(self, fast=10, slow=30):
        self.fast, self.slow = fast, slow

    def generate_signals(self, df):
        fast = df["close"].rolling(self.fast).mean()
        slow = df["close"].rolling(self.slow).mean()
        signal = np.where(fast > slow, 1, -1)
        signal[: self.slow] = 0
        return pd.Series(signal, dtype=np.int64)


class CrossoverWithLevels(MovingAverageCrossover):
    """The same entries, each with a take-profit 6% and a stop-loss 3% away from the close."""

    def generate_enhanced_signals(self, df):
        signal = self.generate_signals(df).to_numpy()
        close = df["close"].to_numpy()
        take_profit = np.where(signal == 1, close * 1.06, np.where(signal == -1, close * 0.94, np.nan))
        stop_loss = np.where(signal == 1, close * 0.97, np.where(signal == -1, close * 1.03, np.nan))
        return pd.DataFrame({"signal": signal, "take_profit": take_profit, "stop_loss": stop_loss})


def summary(title, result, engine=None):
    metrics = result.metrics
    print(f"\n{title}")
    print(f"  trades           {result.total_trades} ({result.winning_trades} won, {result.losing_trades} lost)")
    print(f"  final capital    {result.final_capital:,.2f}")
    print(f"  total return     {result.total_return:+.2%}")
    print(f"  max drawdown     {metrics.get('max_drawdown', float('nan')):.2%}")
    print(f"  Sharpe (trades)  {metrics.get('sharpe_ratio', float('nan')):.3f}")
    print(f"  commission paid  {result.total_commission:,.2f}")
    if result.trades:
        last = result.trades[-1]
        print(f"  last trade       {last.side} {last.entry_price:.2f} -> {last.exit_price:.2f}, "
              f"pnl {last.pnl:+.2f}, {last.exit_reason}")
    if engine is not None:
        stats = engine.get_exit_statistics()
        print(f"  exits            total {stats.total_exits}, max bars {stats.max_bars_exits}, "
              f"drawdown {stats.drawdown_exits}, profit {stats.profit_exits}, signal {stats.signal_exits}")


def main():
    plot = "--plot" in sys.argv
    if plot:
        sys.argv.remove("--plot")
    bars = daily_bars()
    engine = vyr.TradingEngine(initial_capital=100_000.0, commission=0.05, slippage=0.01, contract_size=500.0,
                             enable_dynamic_tp_sl=False)

    summary("Moving-average crossover (generate_signals)", engine.execute_backtest(MovingAverageCrossover(), bars), engine)
    summary("Crossover with take-profit and stop-loss levels (generate_enhanced_signals)",
            engine.execute_backtest(CrossoverWithLevels(), bars), engine)

    with_column = bars.assign(signal=MovingAverageCrossover(5, 20).generate_signals(bars))
    summary("Pre-computed signal column (run_with_signals)", engine.run_with_signals(with_column), engine)

    rules = vyr.ExitRules(hold_bars=15, max_drawdown_percent=4.0, min_profit_percent=8.0)
    engine.set_exit_controller(vyr.ExitController(rules))
    summary("Crossover with exit rules: 15 bars, 4% drawdown, 8% profit",
            engine.execute_backtest(MovingAverageCrossover(), bars), engine)

    daily = engine.generate_result().daily_returns
    print(f"\n{len(daily)} daily returns, first {daily[0].date} {daily[0].return_pct:+.4%}, "
          f"last {daily[-1].date} {daily[-1].return_pct:+.4%}")

    # Dashboard data for the last run, written as dashboard.json and trades.csv. The trades'
    # quantity already holds the engine's contract size, so the generator keeps its own at 1.
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "quickstart-output")
    out.mkdir(parents=True, exist_ok=True)
    generator = vyr.DashboardGenerator(initial_capital=100_000.0, commission=0.05)
    dashboard = generator.generate_dashboard(engine.generate_result(), bars)
    metrics, stats = dashboard.performance_metrics, dashboard.trade_statistics
    print(f"\nDashboard: annual return {metrics.annual_return:.2f}, Sortino {metrics.sortino_ratio:.3f}, "
          f"win rate {stats.win_rate:.1f}%, {len(dashboard.monthly_returns)} months")
    generator.export_to_json(dashboard, str(out / "dashboard.json"))
    generator.export_trades_to_csv(dashboard.extended_trades, str(out / "trades.csv"))

    if plot:
        try:
            generator.plot(dashboard)  # http://localhost:8000 until Ctrl+C
        except KeyboardInterrupt:  # the Ctrl+C that stopped the server
            pass


if __name__ == "__main__":
    main()

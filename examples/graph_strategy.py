"""A rule-based strategy from JSON over a CSV file, its execution trace, and a pattern analysis
of a backtest's trades.

Run after scripts/run_example.sh (which writes quickstart-output/dashboard.json):
    .venv/bin/python examples/graph_strategy.py
"""

import json
import sys
import tempfile
from pathlib import Path

import numpy as np

import graph_backtester
import vyr


def write_bars(path, days=400, seed=7):
    """Daily bars with a 10-day moving average as an extra feature column."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.013, days)))
    sma = np.convolve(close, np.ones(10) / 10, mode="full")[:days]
    lines = ["timestamp,open,high,low,close,volume,sma10"]
    for i in range(days):
        lines.append(f"{1_577_836_800 + 86_400 * i},{close[i]},{close[i] * 1.01},{close[i] * 0.99},{close[i]},1000,"
                     f"{sma[i] if i >= 9 else close[i]}")
    path.write_text("\n".join(lines) + "\n")


STRATEGY = {
    "entry_rules": [{"condition": "close > sma10 && current_drawdown < 0.2", "signal": "buy"}],
    "exit_rules": [{"condition": "close < sma10", "reason": "below_average"}],
    "stop_loss_pct": 0.05,
    "take_profit_pct": 0.12,
    "max_hold_bars": 30,
}


def main():
    with tempfile.TemporaryDirectory() as folder:
        csv_file = Path(folder) / "bars.csv"
        write_bars(csv_file)
        print("CSV:", graph_backtester.load_csv_info(str(csv_file)))
        text = json.dumps(STRATEGY)
        print("Strategy check:", graph_backtester.validate_strategy_json(text))
        trace = graph_backtester.run_graph_backtest_py(str(csv_file), text, 100_000.0, 0.001, 0.0)
    print(trace)
    print("Trades:", trace.get_trade_count(), "nodes by type:", trace.get_node_counts())
    print("Metrics:", {k: round(v, 4) for k, v in trace.get_metrics().items()})
    again = graph_backtester.PyGraphExecutionTrace.from_json(trace.to_json())
    print("Trace JSON round trip keeps", again.get_trade_count(), "trades")

    dashboard_file = Path(sys.argv[1] if len(sys.argv) > 1 else "quickstart-output/dashboard.json")
    if dashboard_file.exists():
        result_text = json.dumps(json.loads(dashboard_file.read_text())["backtest_result"])
        analyzer = vyr.GraphAnalyzer(result_text)
        matches = analyzer.find_patterns("Long")
        print(f"{len(matches)} long entries; first:", matches[0].pattern_id if matches else None)
        print(analyzer.generate_pattern_report())


if __name__ == "__main__":
    main()

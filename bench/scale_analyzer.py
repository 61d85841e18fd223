"""GraphAnalyzer at scale: build, standard patterns, clusters and report over a year of trades.

A section of bench/scale.py. The trades have a realistic mix of exit reasons, both sides, and
entry prices around three centres (three entry-price groups). The detail shows the build on its
own (time and peak), then the counts found.
"""

import json
import time

import numpy as np

import vyr
from scale import status_mb

SIZES = [1000, 10000, 100000]

# Exit reasons as an intraday strategy meets them; the last trade ends with the data.
REASONS = {"Signal": 0.40, "StopLoss": 0.25, "TakeProfit": 0.22, "MaxBarsReached": 0.06, "NightExit": 0.04,
           "MaxTimeReached": 0.03}
CENTRES = (100.0, 2500.0, 40000.0)


def result_text(size, seed=11):
    """The JSON text of a BacktestResult holding `size` trades."""
    rng = np.random.default_rng(seed)
    reasons = rng.choice(list(REASONS), size, p=list(REASONS.values()))
    if size:
        reasons[-1] = "EndOfData"
    centres = rng.choice(CENTRES, size)
    entry = centres * (1 + rng.uniform(-0.02, 0.02, size))
    move = rng.normal(0.0005, 0.004, size)
    move = np.where(reasons == "TakeProfit", np.abs(move), np.where(reasons == "StopLoss", -np.abs(move), move))
    long = rng.random(size) < 0.5
    side_sign = np.where(long, 1.0, -1.0)
    exit_price = entry * (1 + side_sign * move)
    quantity = rng.integers(1, 5, size).astype(float)
    pnl = (exit_price - entry) * side_sign * quantity - 0.5
    gaps = rng.integers(600, 4 * 3600, size)
    entry_time = 1_700_000_000 + np.cumsum(gaps) * 2
    exit_time = entry_time + rng.integers(60, gaps)
    trades = [{"entry_time": int(entry_time[i]), "exit_time": int(exit_time[i]), "entry_price": float(entry[i]),
               "exit_price": float(exit_price[i]), "side": "long" if long[i] else "short", "pnl": float(pnl[i]),
               "returns": float(move[i] * 100), "exit_reason": str(reasons[i]), "contract_size": 1.0,
               "quantity": float(quantity[i]), "commission_amount": 0.5} for i in range(size)]
    return json.dumps({"initial_capital": 100000.0, "final_capital": 100000.0 + float(pnl.sum()),
                       "total_return": 0.0, "total_trades": size, "winning_trades": int((pnl > 0).sum()),
                       "losing_trades": int((pnl <= 0).sum()), "equity_curve": [], "equity_curve_timestamps": [],
                       "trades": trades, "metrics": {}, "trade_analysis": {}, "total_commission": 0.5 * size,
                       "drawdown_series": [], "daily_returns": []})


def prepare(size):
    return result_text(size)


def run(text):
    start_mb = status_mb("VmRSS")
    began = time.perf_counter()
    analyzer = vyr.GraphAnalyzer(text)
    build_seconds = time.perf_counter() - began
    build_mb = status_mb("VmHWM") - start_mb
    patterns = analyzer.find_hedge_fund_patterns()
    clusters = analyzer.find_correlation_clusters()
    report = analyzer.generate_pattern_report()
    return (f"build {build_seconds:.3f} s, {build_mb:.0f} MB; {len(patterns)} patterns, {len(clusters)} clusters, "
            f"report {len(report)} chars")

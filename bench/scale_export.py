"""Scale section "export": export_to_json of a dashboard of one run over minute bars.

The size is the number of bars; the signal flips every 20 bars, so a run holds one trade per
20 bars (50,000 trades at 1,000,000 bars). The dashboard is built in prepare(); run() writes
dashboard.json to a temporary folder, which is removed when the process ends.
"""

import atexit
import os
import pathlib
import shutil
import tempfile

import numpy as np
import pandas as pd

import vyr

SIZES = [1_000_000]
BARS_PER_TRADE = 20


def bars(n):
    rng = np.random.default_rng(11)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    spread = np.abs(rng.normal(0.0, 0.0005, n)) * close
    return pd.DataFrame({
        "timestamp": 1_600_000_000 + np.arange(n, dtype=np.int64) * 60,
        "open": close, "high": close + spread, "low": close - spread, "close": close,
        "volume": np.ones(n),
        "signal": np.where((np.arange(n) // BARS_PER_TRADE) % 2 == 0, 1, -1).astype(np.int64),
    })


def prepare(size):
    data = bars(size)
    result = vyr.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data)
    generator = vyr.DashboardGenerator()
    dashboard = generator.generate_dashboard(result, data)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="scale-export-"))
    atexit.register(shutil.rmtree, folder, True)
    return generator, dashboard, folder / "dashboard.json", len(result.trades)


def run(state):
    generator, dashboard, path, trades = state
    generator.export_to_json(dashboard, str(path))
    return f"{trades:,} trades, file {os.path.getsize(path) / (1 << 20):.1f} MB"

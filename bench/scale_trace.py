"""Execution trace at scale: a graph backtest over minute bars, then its JSON both ways.

Each bar carries OHLCV and three feature columns; the strategy has two entry and two exit
rules. run() times the backtest, to_json and from_json separately and measures each phase's
own peak (resident memory above what the process held when the phase began). The driver's
peak column is the highest memory during the last phase, from_json, above the start of run():
the round trip's peak, with the trace, its text and the trace read back all held.

    .venv/bin/python bench/scale.py trace --limit-gb 8
"""

import json
import pathlib
import shutil
import tempfile
import time

import numpy as np

import graph_backtester as gb

SIZES = [200000, 1000000]

STRATEGY = json.dumps({
    "entry_rules": [
        {"condition": "sma_fast > sma_slow && rsi < 45", "signal": "dip_buy", "direction": 1},
        {"condition": "sma_fast < sma_slow && rsi > 55", "signal": "rip_sell", "direction": -1},
    ],
    "exit_rules": [
        {"condition": "bars_held >= 30", "reason": "time"},
        {"condition": "rsi > 80 || rsi < 20", "reason": "extreme"},
    ],
})


def _rolling_mean(x, window):
    c = np.cumsum(np.insert(x, 0, 0.0))
    out = np.empty_like(x)
    out[window - 1:] = (c[window:] - c[:-window]) / window
    out[:window - 1] = x[:window - 1]
    return out


def _bars(n):
    rng = np.random.default_rng(11)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0008, n)))
    open_ = np.concatenate(([close[0]], close[:-1]))
    spread = np.abs(rng.normal(0.0, 0.0004, n)) * close
    high = np.maximum(open_, close) + spread
    low = np.minimum(open_, close) - spread
    volume = rng.integers(100, 5000, n).astype(np.float64)
    change = np.diff(close, prepend=close[0])
    gain = _rolling_mean(np.maximum(change, 0.0), 14)
    loss = _rolling_mean(np.maximum(-change, 0.0), 14)
    rsi = 100.0 - 100.0 / (1.0 + gain / np.maximum(loss, 1e-12))
    timestamps = 1_600_000_000 + np.arange(n, dtype=np.int64) * 60
    return timestamps, (open_, high, low, close, volume, _rolling_mean(close, 10), _rolling_mean(close, 50), rsi)


def prepare(size):
    timestamps, columns = _bars(size)
    directory = pathlib.Path(tempfile.mkdtemp(prefix="scale_trace_"))
    path = directory / "bars.csv"
    with path.open("w") as out:
        out.write("timestamp,open,high,low,close,volume,sma_fast,sma_slow,rsi\n")
        table = np.column_stack(columns)
        for start in range(0, size, 100_000):
            stop = min(start + 100_000, size)
            lines = [f"{t}," + ",".join(f"{v:.4f}" for v in row)
                     for t, row in zip(timestamps[start:stop].tolist(), table[start:stop].tolist())]
            out.write("\n".join(lines) + "\n")
    return {"csv": str(path)}


def _status_kib(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _phase(work):
    """(result, seconds, peak MiB above the phase's start)."""
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    start = _status_kib("VmRSS")
    began = time.perf_counter()
    result = work()
    seconds = time.perf_counter() - began
    return result, seconds, (_status_kib("VmHWM") - start) / 1024


def run(state):
    trace, run_s, run_mb = _phase(lambda: gb.run_graph_backtest_py(state["csv"], STRATEGY, 100000.0, 1.0, 0.01))
    nodes = sum(trace.get_node_counts().values())
    text, to_s, to_mb = _phase(trace.to_json)
    text_mb = len(text) / (1 << 20)
    back, from_s, from_mb = _phase(lambda: gb.PyGraphExecutionTrace.from_json(text))
    assert repr(back) == repr(trace)
    shutil.rmtree(pathlib.Path(state["csv"]).parent)
    return (f"nodes {nodes / 1e6:.2f} M, run {run_s:.2f} s {run_mb:.0f} MB "
            f"({run_mb * (1 << 20) / nodes:.0f} B/node); to_json {to_s:.2f} s, text {text_mb:.0f} MB, "
            f"peak {to_mb / text_mb:.2f}x text; from_json {from_s:.2f} s {from_mb:.0f} MB")

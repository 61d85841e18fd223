"""Bar tables with a crossover signal column: the README's own, and one of another length and other prices."""

from dataclasses import dataclass, field

import numpy as np
import pandas as pd


@dataclass
class Table:
    name: str
    bars: pd.DataFrame
    bar_of: dict = field(init=False, repr=False)     # bar index by timestamp

    def __post_init__(self):
        self.bar_of = {int(t): i for i, t in enumerate(self.bars["timestamp"])}

    @property
    def is_readme(self):
        return self.name == "readme"


def random_walk(periods, seed, freq, volatility, fast, slow):
    """As the README's first block builds its table: the draws in the same order."""
    rng = np.random.default_rng(seed)
    index = pd.date_range("2024-01-01", periods=periods, freq=freq, tz="UTC")
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, volatility, len(index))))
    open_ = np.concatenate([[close[0]], close[:-1]])
    spread = np.abs(rng.normal(0.0, volatility / 2, len(index))) * close
    df = pd.DataFrame({
        "timestamp": index.as_unit("s").astype("int64"),
        "open": open_,
        "high": np.maximum(open_, close) + spread,
        "low": np.minimum(open_, close) - spread,
        "close": close,
        "volume": rng.integers(100, 1_000, len(index)).astype(np.float64),
    })
    fast_mean, slow_mean = df["close"].rolling(fast).mean(), df["close"].rolling(slow).mean()
    df["signal"] = np.where(slow_mean.isna(), 0, np.where(fast_mean > slow_mean, 1, -1)).astype(np.int64)
    return df


TABLES = {
    "readme": lambda: random_walk(2_000, 7, "h", 0.004, 10, 40),
    # 15-minute bars moving three times as much: more than 1 % in a bar now and then
    "own": lambda: random_walk(1_234, 11, "15min", 0.012, 5, 20),
}


def table(name):
    return Table(name, TABLES[name]())

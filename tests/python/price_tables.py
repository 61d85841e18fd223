"""Bars with a moving-average signal, for checks that must hold on more than one table: the README's
table, and others of other prices and another length (hourly with weekend gaps and flat stretches,
or quarter-hours)."""

from dataclasses import dataclass

import numpy as np
import pandas as pd
import vyr

CAPITAL = 100_000.0
# The engine of the README's first backtest.
ENGINE = dict(initial_capital=CAPITAL, commission=0.05, slippage=0.01, contract_size=100.0, enable_dynamic_tp_sl=False)
WEEKEND_HOURS = 48


@dataclass(frozen=True)
class Prices:
    name: str
    seed: int
    start: str
    periods: int
    level: float
    volatility: float
    fast: int
    slow: int
    band: float  # no position while the averages lie closer than this fraction
    weekdays_only: bool
    freq: str = "h"

    def bars(self):
        """The bars without a signal, built as the README builds its table."""
        rng = np.random.default_rng(self.seed)
        index = pd.date_range(self.start, periods=self.periods, freq=self.freq, tz="UTC")
        close = self.level * np.exp(np.cumsum(rng.normal(0.0, self.volatility, len(index))))
        open_ = np.concatenate([[close[0]], close[:-1]])
        spread = np.abs(rng.normal(0.0, self.volatility / 2, len(index))) * close
        table = pd.DataFrame({
            "timestamp": index.as_unit("s").astype("int64"),
            "open": open_,
            "high": np.maximum(open_, close) + spread,
            "low": np.minimum(open_, close) - spread,
            "close": close,
            "volume": rng.integers(100, 1_000, len(index)).astype(np.float64),
        })
        return weekdays(table) if self.weekdays_only else table

    def with_signal(self, table):
        """The table and its crossover signal, computed on the table as it stands."""
        fast, slow = table["close"].rolling(self.fast).mean(), table["close"].rolling(self.slow).mean()
        direction = np.where(fast > slow, 1, -1)
        flat = slow.isna() | ((fast / slow - 1.0).abs() < self.band)
        return table.assign(signal=np.where(flat, 0, direction).astype(np.int64))

    def table(self):
        return self.with_signal(self.bars())

    def gapped(self):
        """Hourly bars with weekend gaps."""
        return self.bars() if self.weekdays_only else weekdays(self.bars())


def weekdays(table):
    hours = pd.to_datetime(table["timestamp"], unit="s", utc=True)
    return table[(hours.dt.day_of_week < 5).to_numpy()].reset_index(drop=True)


README = Prices("readme", seed=7, start="2024-01-01", periods=2_000, level=100.0, volatility=0.004, fast=10, slow=40,
                band=0.0, weekdays_only=False)
# Nine weeks of weekday hours (1,080 bars) around 40, twice as volatile, with flat stretches.
WEEKDAYS = Prices("weekdays", seed=11, start="2023-03-06", periods=9 * 7 * 24, level=40.0, volatility=0.008, fast=8,
                  slow=30, band=0.002, weekdays_only=True)
# 1,234 quarter-hours moving three times as much: more than 1 % in a bar now and then.
QUARTER_HOURS = Prices("own", seed=11, start="2024-01-01", periods=1_234, level=100.0, volatility=0.012, fast=5,
                       slow=20, band=0.0, weekdays_only=False, freq="15min")
TABLES = [README, WEEKDAYS]


def engine(**changed):
    return vyr.TradingEngine(**(ENGINE | changed))


def with_value(table, row, column, value):
    """A copy of the table with one cell changed, by position."""
    changed = table.copy()
    changed.iloc[row, changed.columns.get_loc(column)] = value
    return changed


def row_of(table):
    """Timestamp -> row position."""
    return {int(t): i for i, t in enumerate(table["timestamp"])}

"""Gaps in the bars and their mends: what resample, dropna and ffill hand the engine, on the README's table and on
one of other prices and length, both with weekend gaps."""

import math

import numpy as np
import pandas as pd
import pytest

from price_tables import TABLES, WEEKEND_HOURS, engine, with_value

PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3
NOT_CONTIGUOUS = "^The given array is not contiguous$"
FLOAT_TIMESTAMP = "^'ndarray' object cannot be converted to 'one-dimensional int64 array'$"
REQUIRED = ["timestamp", "open", "high", "low", "close"]


@pytest.fixture(scope="module", params=TABLES, ids=[p.name for p in TABLES])
def prices(request):
    return request.param


def times(table):
    return pd.to_datetime(table["timestamp"], unit="s", utc=True).rename("time")


def on_grid(prices, how="last"):
    """The weekday bars put back on an hourly grid, each missing hour a row of NaN; the timestamp carried along."""
    bars = prices.gapped()
    hourly = bars.set_index(times(bars)).resample("h")
    return hourly.last() if how == "last" else hourly.agg({**dict.fromkeys(bars.columns, "last"),
                                                          "timestamp": "first"})


def grid(prices):
    """On the grid, the timestamp made again from the index."""
    table = on_grid(prices)
    return table.assign(timestamp=table.index.as_unit("s").astype("int64"))


def rebuilt(table):
    return pd.DataFrame(dict(table.items()))


def holed(prices):
    table = prices.table()
    return with_value(table, len(table) // 2, "close", math.nan)


# Tables whose float columns lie interleaved, by how they were made.
INTERLEAVED = {
    "ffill()": lambda p: holed(p).ffill(),
    "resample().last().dropna()": lambda p: p.with_signal(grid(p).dropna()),
    "resample().last().ffill()": lambda p: p.with_signal(grid(p).ffill()),
}


def copied(make):
    return lambda prices: make(prices).copy()


COPIED = {f"{name}.copy()": copied(make) for name, make in INTERLEAVED.items()}
LAYOUTS = {"iloc[::2]": lambda p: p.table().iloc[::2], **INTERLEAVED, **COPIED}


def contiguous(table):
    return all(table[name].to_numpy().flags.c_contiguous for name in REQUIRED)


@pytest.mark.parametrize("how", ["last", "first"])
def test_a_timestamp_carried_through_resample_comes_back_float_and_is_refused(prices, how):
    carried = on_grid(prices, how)
    assert carried["timestamp"].dtype == np.float64 and carried["timestamp"].isna().any()
    kept = carried.dropna()
    assert kept["timestamp"].dtype == np.float64
    with pytest.raises(TypeError, match=FLOAT_TIMESTAMP):
        engine().run_with_signals(rebuilt(prices.with_signal(kept)))   # contiguous: the timestamp is refused


def test_ffill_over_a_weekend_invents_bars_that_a_later_signal_reads(prices):
    table = grid(prices)
    gap = table["close"].isna()
    weekend_days = table.index[gap].normalize().unique()
    assert set(weekend_days.day_of_week) == {5, 6}
    assert gap.sum() == WEEKEND_HOURS * (len(weekend_days) // 2) > 0
    filled, dropped = table.ffill(), table.dropna()
    bars = prices.gapped()
    assert dropped["timestamp"].tolist() == bars["timestamp"].tolist()
    # Each weekend repeats the close of the last bar before it, a Friday's.
    before = np.searchsorted(bars["timestamp"].to_numpy(), table["timestamp"][gap].to_numpy()) - 1
    assert set(times(bars).iloc[before].dt.day_of_week) == {4}
    assert filled["close"][gap].tolist() == bars["close"].iloc[before].tolist()

    filled_run = engine().run_with_signals(rebuilt(prices.with_signal(filled)))
    dropped_run = engine().run_with_signals(rebuilt(prices.with_signal(dropped)))
    weekend = set(table["timestamp"][gap])
    assert weekend <= set(filled_run.equity_curve_timestamps)
    assert not weekend & set(dropped_run.equity_curve_timestamps)
    # The invented bars enter the averages: the signal differs on bars both tables hold.
    weekday_signal = prices.with_signal(filled)["signal"][~gap]
    assert (weekday_signal.to_numpy() != prices.with_signal(dropped)["signal"].to_numpy()).any()


# Before pandas 3 a copy may lay the columns out anew.
REFUSED = [pytest.param(make, id=name, marks=pytest.mark.skipif(name in COPIED and not PANDAS_3, reason="pandas 2"))
           for name, make in (INTERLEAVED | COPIED).items()]


@pytest.mark.parametrize("make", REFUSED)
def test_ffill_and_resample_tables_are_refused_as_not_contiguous(prices, make):
    table = make(prices)
    assert not contiguous(table)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        engine().run_with_signals(table)


def test_a_copy_mends_a_view(prices):
    view = prices.table().iloc[::2]
    assert not contiguous(view) and contiguous(view.copy())
    engine().run_with_signals(view.copy())


@pytest.mark.parametrize("make", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_rebuilding_column_by_column_mends_every_layout(prices, make):
    table = make(prices)
    mended = rebuilt(table)
    assert contiguous(mended)
    from_arrays = pd.DataFrame({name: np.ascontiguousarray(column.to_numpy()) for name, column in table.items()})
    assert engine().run_with_signals(mended).equity_curve == engine().run_with_signals(from_arrays).equity_curve


def test_mending_the_close_alone_keeps_the_columns_contiguous(prices):
    table = holed(prices)
    mended = table.assign(close=table["close"].ffill())
    assert contiguous(mended)
    assert engine().run_with_signals(mended).equity_curve == \
        engine().run_with_signals(rebuilt(table.ffill())).equity_curve


def test_mending_the_close_alone_on_a_grid_leaves_the_rest_of_each_gap_row(prices):
    table = grid(prices)
    gap = table["close"].isna()
    mended = table.assign(close=table["close"].ffill())
    assert not mended["close"].isna().any()
    assert all(mended[name].isna().tolist() == gap.tolist() for name in ["open", "high", "low", "volume"])
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        engine().run_with_signals(prices.with_signal(mended))
    # Rebuilt, a position that dynamic levels open on a gap row takes the row's NaN range: NaN levels.
    run = engine(enable_dynamic_tp_sl=True).run_with_signals(rebuilt(prices.with_signal(mended)))
    on_gaps = set(table["timestamp"][gap])
    nan_levels = {t.entry_time for t in run.trades if math.isnan(t.stop_loss)}
    assert nan_levels == {t.entry_time for t in run.trades if t.entry_time in on_gaps} != set()
    assert all(math.isnan(t.take_profit) for t in run.trades if t.entry_time in nan_levels)


def trading_hours(prices):
    """The weekday bars from 9:00 to 17:00 only, put back on the hourly grid: nights and weekends as NaN rows."""
    bars = prices.gapped()
    kept = bars[times(bars).dt.hour.between(9, 16).to_numpy()]
    table = kept.set_index(times(kept)).resample("h").last()
    return table.assign(timestamp=table.index.as_unit("s").astype("int64"))


def test_how_many_bars_ffill_invents_depends_on_the_grid(prices):
    # Weekend gaps are a quarter of an hourly grid; on trading hours alone, nights too: most bars are invented.
    shares = {}
    for name, table in {"weekends": grid(prices), "trading hours": trading_hours(prices)}.items():
        gap = table["close"].isna()
        filled, dropped = table.ffill(), table.dropna()
        assert len(filled) == len(table) and len(dropped) == len(table) - gap.sum()
        assert filled["close"][gap].notna().all()
        runs = [engine().run_with_signals(rebuilt(prices.with_signal(mended))) for mended in (filled, dropped)]
        assert runs[0].total_trades > runs[1].total_trades
        shares[name] = gap.mean()
    assert 0 < shares["weekends"] < 0.5 < shares["trading hours"]

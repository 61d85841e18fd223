"""TradingEngine runs end to end: fills, fees, levels, signals, exit rules and the derived figures."""

import math

import numpy as np
import pandas as pd
import pytest

import vyr
from strategies import Signals, Levels

R = vyr.ExitReason
CAPITAL = 100_000.0
HOUR = 3_600_000  # milliseconds
DAY0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC in milliseconds

COUNTERS = ["total_exits", "max_bars_exits", "max_time_exits", "night_exits", "drawdown_exits", "profit_exits",
            "signal_exits"]
# Keyed by value: exit reasons are unhashable.
OWN_COUNTER = {int(R.MaxBarsReached): "max_bars_exits", int(R.MaxTimeReached): "max_time_exits",
               int(R.NightExit): "night_exits", int(R.MaxDrawdown): "drawdown_exits",
               int(R.MinProfitReached): "profit_exits", int(R.Signal): "signal_exits"}


def at(hour, minute=0, second=0, ms=0, day=0):
    return DAY0 + day * 24 * HOUR + hour * HOUR + minute * 60_000 + second * 1000 + ms


def bars(close, high=None, low=None, ts=None, step=60):
    """Bars with the given closes; high and low default to the close."""
    close = np.asarray(close, dtype=np.float64)
    ts = np.arange(len(close), dtype=np.int64) * step if ts is None else np.asarray(ts, dtype=np.int64)
    return pd.DataFrame({
        "timestamp": ts,
        "open": close,
        "high": close if high is None else np.asarray(high, dtype=np.float64),
        "low": close if low is None else np.asarray(low, dtype=np.float64),
        "close": close,
        "volume": np.ones(len(close)),
    })


def counters(engine):
    stats = engine.get_exit_statistics()
    return {name: getattr(stats, name) for name in COUNTERS}


def expected_counters(*reasons):
    """Counters after the loop counted these exits: total, plus a reason's own counter where it has one."""
    out = dict.fromkeys(COUNTERS, 0)
    for reason in reasons:
        out["total_exits"] += 1
        if int(reason) in OWN_COUNTER:
            out[OWN_COUNTER[int(reason)]] += 1
    return out


def fee(commission, quantity, entry, exit_price):
    return commission / 100 * quantity * entry + commission / 100 * quantity * exit_price


def trade_shape(trade):
    return trade.side, trade.entry_time, trade.exit_time, trade.entry_price, trade.exit_price, trade.exit_reason


# --- fills and fees -------------------------------------------------------------------------------------------

# Entry at the close of bar 0 (100); bar 1 as given. Level exits fill at the level, every other exit at the
# close moved against the position by the slippage.
CLOSES = [
    # id, side, take_profit, stop_loss, bar 1 (high, low, close), signal on bar 1, reason, level fill
    ("long signal", 1, None, None, (111, 109, 110), 0, R.Signal, None),
    ("short signal", -1, None, None, (91, 89, 90), 0, R.Signal, None),
    ("long end of data", 1, None, None, (111, 109, 110), 1, R.EndOfData, None),
    ("short end of data", -1, None, None, (111, 109, 110), -1, R.EndOfData, None),
    ("long take profit", 1, 108.0, None, (112, 104, 110), 0, R.TakeProfit, 108.0),
    ("long stop loss", 1, None, 95.0, (101, 94, 96), 0, R.StopLoss, 95.0),
    ("short take profit", -1, 92.0, None, (99, 90, 91), 0, R.TakeProfit, 92.0),
    ("short stop loss", -1, None, 104.0, (106, 99, 105), 0, R.StopLoss, 104.0),
]


@pytest.mark.parametrize("commission, slippage, size", [(0.1, 0.5, 1.0), (0.25, 0.0, 2.0), (0.0, 1.0, 3.0)])
@pytest.mark.parametrize("side, tp, sl, bar1, signal1, reason, level", [c[1:] for c in CLOSES],
                         ids=[c[0] for c in CLOSES])
def test_close_fill_fees_and_result(side, tp, sl, bar1, signal1, reason, level, commission, slippage, size):
    high, low, close = bar1
    data = bars([100.0, close], high=[100.0, high], low=[100.0, low])
    engine = vyr.TradingEngine(CAPITAL, commission, slippage, size, enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Levels([side, signal1], [tp, None], [sl, None]), data)

    exit_price = level if level is not None else close - side * slippage
    q, entry = size, 100.0
    paid = fee(commission, q, entry, exit_price)
    pnl = side * (exit_price - entry) * q - paid
    [trade] = result.trades
    assert trade_shape(trade) == ("long" if side == 1 else "short", 0, 60, entry, exit_price, reason)
    assert (trade.quantity, trade.contract_size) == (q, 1.0)
    assert (trade.take_profit, trade.stop_loss) == (tp, sl)
    assert trade.commission_amount == pytest.approx(paid)
    assert trade.pnl == pytest.approx(pnl)
    assert trade.returns == pytest.approx(pnl / (q * entry) * 100)
    assert result.total_commission == pytest.approx(paid)
    assert result.final_capital == pytest.approx(CAPITAL + pnl)
    assert result.total_return == pytest.approx(pnl / CAPITAL)
    assert (result.total_trades, result.winning_trades, result.losing_trades) == (1, int(pnl > 0), int(pnl < 0))
    # Bar 1 is valued flat after a close on it; an end-of-data close adds no point, so bar 1 still shows the
    # open position at price move x quantity.
    bar1_equity = CAPITAL + side * (close - entry) * q if reason == R.EndOfData else CAPITAL + pnl
    assert result.equity_curve == pytest.approx([CAPITAL, CAPITAL, bar1_equity])
    assert result.equity_curve_timestamps == [0, 60]


# --- take-profit and stop-loss --------------------------------------------------------------------------------

@pytest.mark.parametrize("side, tp, sl, high, low, reason, price", [
    # long from 100
    (1, 110.0, 95.0, 112, 94, R.StopLoss, 95.0),      # both hit: |95 - 100| = 5 < |110 - 100| = 10
    (1, 105.0, 95.0, 112, 94, R.TakeProfit, 105.0),   # both hit, 5 and 5: take-profit
    (1, 103.0, 90.0, 104, 89, R.TakeProfit, 103.0),   # 3 < 10
    (1, 110.0, 95.0, 110, 96, R.TakeProfit, 110.0),   # high touching the level is a hit
    (1, 110.0, 95.0, 109, 95, R.StopLoss, 95.0),      # low touching the level is a hit
    (1, 110.0, 95.0, 109.99, 95.01, R.Signal, 101.0),  # neither: the signal closes at the close
    (1, 110.0, None, 109, 50, R.Signal, 101.0),       # kept take-profit only: no stop-loss, even with dynamic levels
    # short from 100
    (-1, 90.0, 105.0, 106, 89, R.StopLoss, 105.0),    # 5 < 10
    (-1, 95.0, 110.0, 111, 94, R.TakeProfit, 95.0),   # 5 < 10
    (-1, 95.0, 105.0, 106, 94, R.TakeProfit, 95.0),   # 5 and 5: take-profit
    (-1, 95.0, 105.0, 104.99, 95.01, R.Signal, 101.0),
    (-1, None, 105.0, 150, 94, R.StopLoss, 105.0),    # kept stop-loss only
])
def test_levels_on_the_bar_after_entry(side, tp, sl, high, low, reason, price):
    data = bars([100.0, 101.0], high=[100.0, high], low=[100.0, low])
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=True)
    result = engine.execute_backtest(Levels([side, 0], [tp, None], [sl, None]), data)
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_price, trade.exit_time) == (reason, price, 60)
    assert (trade.take_profit, trade.stop_loss) == (tp, sl)
    assert counters(engine) == expected_counters(reason)


@pytest.mark.parametrize("side, tp, sl, dynamic, kept", [
    (1, 99.0, 101.0, False, (None, None)),     # long: take-profit <= entry and stop-loss >= entry are dropped
    (1, 100.0, 100.0, False, (None, None)),    # equal to the entry is dropped too
    (1, 110.0, 101.0, False, (110.0, None)),
    (1, 99.0, 95.0, False, (None, 95.0)),
    (-1, 101.0, 99.0, False, (None, None)),    # short: take-profit >= entry and stop-loss <= entry are dropped
    (-1, 100.0, 100.0, False, (None, None)),
    (-1, 90.0, 105.0, False, (90.0, 105.0)),
    # Nothing kept and dynamic levels on: range R = 104 - 98 = 6 of the entry bar.
    (1, 99.0, 101.0, True, (100 + 2 * 6, 100 - 6)),
    (1, None, None, True, (100 + 2 * 6, 100 - 6)),
    (-1, None, None, True, (100 - 2 * 6, 100 + 6)),
    (-1, 101.0, 99.0, True, (100 - 2 * 6, 100 + 6)),
    (1, 110.0, 101.0, True, (110.0, None)),    # one kept level: the other stays absent
    (-1, None, 104.0, True, (None, 104.0)),
    (1, None, None, False, (None, None)),
])
def test_levels_checked_at_opening(side, tp, sl, dynamic, kept):
    data = bars([100.0, 100.0], high=[104.0, 100.0], low=[98.0, 100.0])
    result = vyr.TradingEngine(enable_dynamic_tp_sl=dynamic).execute_backtest(
        Levels([side, 0], [tp, None], [sl, None]), data)
    [trade] = result.trades
    assert trade.exit_reason == R.Signal
    assert (trade.take_profit, trade.stop_loss) == kept


def plain_run(engine, data, signals):
    return engine.execute_backtest(Signals(signals), data)


def column_run(engine, data, signals):
    data = data.copy()
    data["signal"] = np.asarray(signals, dtype=np.int64)
    return engine.run_with_signals(data)


@pytest.mark.parametrize("run", [plain_run, column_run], ids=["generate_signals", "signal column"])
@pytest.mark.parametrize("side, bar1, reason, price", [
    # Entry bar: close 100, high 104, low 98, so R = 6.
    (1, (113, 99, 105), R.TakeProfit, 100 + 2 * 6),
    (1, (101, 93, 95), R.StopLoss, 100 - 6),
    (-1, (101, 87, 90), R.TakeProfit, 100 - 2 * 6),
    (-1, (107, 95, 100), R.StopLoss, 100 + 6),
])
def test_signals_without_levels_exit_at_dynamic_levels(run, side, bar1, reason, price):
    high, low, close = bar1
    data = bars([100.0, close], high=[104.0, high], low=[98.0, low])
    result = run(vyr.TradingEngine(), data, [side, 0])
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_price) == (reason, price)


def test_no_exit_check_on_the_entry_bar():
    # Both levels lie inside the entry bar's range; the next bar touches neither.
    data = bars([100.0, 100.0], high=[150.0, 100.0], low=[50.0, 100.0])
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Levels([1, 1], [101.0, None], [99.0, None]), data)
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_time) == (R.EndOfData, 60)
    assert counters(engine) == expected_counters()


def test_take_profit_exit_then_reentry_on_the_same_bar():
    # Bar 1 hits the first take-profit (105) and also spans both levels of the new position,
    # which is not checked on its entry bar.
    data = bars([100.0, 104.0, 104.0], high=[100.0, 106.0, 104.0], low=[100.0, 95.0, 104.0])
    engine = vyr.TradingEngine(commission=0.1, enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Levels([1, 1, 1], [105.0, 105.5, None], [None, 103.0, None]), data)
    first, second = result.trades
    assert trade_shape(first) == ("long", 0, 60, 100.0, 105.0, R.TakeProfit)
    assert trade_shape(second) == ("long", 60, 120, 104.0, 104.0, R.EndOfData)
    assert (second.take_profit, second.stop_loss) == (105.5, 103.0)
    pnl1 = 5.0 - fee(0.1, 1, 100.0, 105.0)
    pnl2 = 0.0 - fee(0.1, 1, 104.0, 104.0)
    assert (first.pnl, second.pnl) == pytest.approx((pnl1, pnl2))
    assert result.equity_curve == pytest.approx([CAPITAL, CAPITAL, CAPITAL + pnl1, CAPITAL + pnl1])
    assert counters(engine) == expected_counters(R.TakeProfit)


def test_level_exit_then_opposite_signal_opens_without_a_signal_close():
    data = bars([100.0, 104.0, 104.0], high=[100.0, 106.0, 104.0], low=[100.0, 103.0, 104.0])
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Levels([1, -1, -1], [105.0, None, None]), data)
    assert [trade_shape(t) for t in result.trades] == [("long", 0, 60, 100.0, 105.0, R.TakeProfit),
                                                        ("short", 60, 120, 104.0, 104.0, R.EndOfData)]
    assert counters(engine) == expected_counters(R.TakeProfit)


# --- signals --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("signals, trades", [
    # (side, entry bar, exit bar, reason)
    ([1, -1, -1], [(1, 0, 1, R.Signal), (-1, 1, 2, R.EndOfData)]),    # reversal at the close of bar 1
    ([-1, 1, 1], [(-1, 0, 1, R.Signal), (1, 1, 2, R.EndOfData)]),
    ([1, 2, 2], [(1, 0, 1, R.Signal)]),                               # 2 means flat and opens nothing
    ([1, -5, 1], [(1, 0, 1, R.Signal), (1, 2, 2, R.EndOfData)]),
    ([1, 0, -1], [(1, 0, 1, R.Signal), (-1, 2, 2, R.EndOfData)]),
    ([2, -5, 2], []),
    ([1, 1, 1], [(1, 0, 2, R.EndOfData)]),
])
def test_signal_is_the_wanted_position(signals, trades):
    closes, commission, slippage = [100.0, 110.0, 120.0], 0.2, 0.5
    engine = vyr.TradingEngine(commission=commission, slippage=slippage, enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Signals(signals), bars(closes))

    expected, pnls = [], []
    for side, i, j, reason in trades:
        entry, exit_price = closes[i], closes[j] - side * slippage  # entries fill at the close, exits slip
        paid = fee(commission, 1.0, entry, exit_price)
        pnls.append(side * (exit_price - entry) - paid)
        expected.append(("long" if side == 1 else "short", i * 60, j * 60, entry, exit_price, reason, paid))
    got = [trade_shape(t) + (pytest.approx(t.commission_amount),) for t in result.trades]
    assert got == expected
    assert [t.pnl for t in result.trades] == pytest.approx(pnls)
    assert result.total_commission == pytest.approx(sum(e[-1] for e in expected))
    assert result.final_capital == pytest.approx(CAPITAL + sum(pnls))
    assert counters(engine) == expected_counters(*[r for *_, r in trades if r == R.Signal])
    # Bar 1's equity: trades closed by then, plus a position still open marked at its close.
    booked = sum(p for p, (_, _, j, _) in zip(pnls, trades) if j <= 1)
    marked = sum(side * (closes[1] - closes[i]) for side, i, j, _ in trades if i <= 1 < j)
    assert result.equity_curve[2] == pytest.approx(CAPITAL + booked + marked)


def test_fewer_signals_than_bars_close_at_the_last_bar_of_the_data():
    closes = [100.0, 101.0, 102.0, 103.0, 104.0]
    engine = vyr.TradingEngine(commission=0.1, slippage=0.25, enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Signals([1, 1, 1]), bars(closes))
    [trade] = result.trades
    exit_price = 104.0 - 0.25
    assert trade_shape(trade) == ("long", 0, 240, 100.0, exit_price, R.EndOfData)
    pnl = exit_price - 100.0 - fee(0.1, 1, 100.0, exit_price)
    assert trade.pnl == pytest.approx(pnl)
    assert result.final_capital == pytest.approx(CAPITAL + pnl)
    assert result.equity_curve == pytest.approx([CAPITAL, CAPITAL, CAPITAL + 1, CAPITAL + 2])
    assert result.equity_curve_timestamps == [0, 60, 120]
    assert [p.timestamp for p in result.drawdown_series] == [0, 60, 120]
    assert counters(engine) == expected_counters()


def test_more_signals_than_bars_ignore_the_rest():
    # The extra -1 would reverse the long if it were read.
    result = vyr.TradingEngine(enable_dynamic_tp_sl=False).execute_backtest(
        Signals([1, 1, 1, -1, -1]), bars([100.0, 101.0, 102.0]))
    assert [trade_shape(t) for t in result.trades] == [("long", 0, 120, 100.0, 102.0, R.EndOfData)]
    assert len(result.equity_curve) == 4


@pytest.mark.parametrize("run, n_bars, signals", [
    (plain_run, 0, []),
    (plain_run, 3, []),
    (plain_run, 0, [1, 1]),
    (column_run, 0, []),
], ids=["no bars no signals", "no signals", "no bars", "empty column"])
def test_nothing_to_run(run, n_bars, signals):
    result = run(vyr.TradingEngine(), bars([100.0] * n_bars), signals)
    assert (result.trades, result.equity_curve, result.equity_curve_timestamps) == ([], [CAPITAL], [])
    assert (result.drawdown_series, result.daily_returns) == ([], [])
    assert (result.final_capital, result.total_return, result.total_commission) == (CAPITAL, 0.0, 0.0)
    assert (result.total_trades, result.winning_trades, result.losing_trades) == (0, 0, 0)
    assert result.metrics == {"max_drawdown": 0.0, "sharpe_ratio": 0.0}
    assert result.trade_analysis == {}


# --- exit rules -----------------------------------------------------------------------------------------------

# The position opens on bar 0 and the signal stays on its side until the last bar, where it turns 0. A rule
# that holds on the last bar closes first; one that never holds leaves the close to the signal; one that
# holds earlier leaves two trades.
RULES = [
    # id, rules, side, timestamps, closes (None: all 100), reason on the last bar
    ("hold 0 at first check", dict(hold_bars=0), 1, [at(1), at(2)], None, R.MaxBarsReached),
    ("hold 3 on third bar after entry", dict(hold_bars=3), 1, [at(1), at(2), at(3), at(4)], None,
     R.MaxBarsReached),
    ("minutes 60 at 60:00.000 not 59:59.999", dict(max_hold_minutes=60), 1,
     [at(0), at(0, 59, 59, 999), at(1)], None, R.MaxTimeReached),
    ("minutes 0 same time", dict(max_hold_minutes=0), 1, [at(5), at(5)], None, R.MaxTimeReached),
    ("minutes truncate toward zero", dict(max_hold_minutes=0), 1, [at(5), at(5) - 59_999], None,
     R.MaxTimeReached),  # -59 999 // 60 000 truncated is 0
    ("minutes minus one", dict(max_hold_minutes=0), 1, [at(5), at(5) - 60_000], None, R.Signal),
    ("seconds read as milliseconds", dict(max_hold_minutes=60), 1, [0, 3600, 7200], None, R.Signal),
    ("night 22-6 at 22:00 not 21:59:59.999", dict(exit_at_night=True), 1,
     [at(12), at(21, 59, 59, 999), at(22)], None, R.NightExit),
    ("night 22-6 at 05:59", dict(exit_at_night=True), 1, [at(12), at(5, 59, day=1)], None, R.NightExit),
    ("night 22-6 ends at 06:00", dict(exit_at_night=True), 1, [at(12), at(6, day=1)], None, R.Signal),
    ("night 1-5 at 01:00 not 00:30", dict(exit_at_night=True, night_start_hour=1, night_end_hour=5), 1,
     [at(0), at(0, 30), at(1)], None, R.NightExit),
    ("night 1-5 ends at 05:00", dict(exit_at_night=True, night_start_hour=1, night_end_hour=5), 1,
     [at(0), at(5)], None, R.Signal),
    ("night 3-3 is empty", dict(exit_at_night=True, night_start_hour=3, night_end_hour=3), 1,
     [at(0), at(3)], None, R.Signal),
    ("night 20-30 without wrap", dict(exit_at_night=True, night_start_hour=20, night_end_hour=30), 1,
     [at(12), at(3, day=1), at(23, day=1)], None, R.NightExit),
    ("night off", dict(exit_at_night=False, night_start_hour=0, night_end_hour=24), 1, [at(12), at(23)], None,
     R.Signal),
    ("night absent", dict(night_start_hour=0, night_end_hour=24), 1, [at(12), at(23)], None, R.Signal),
    # -1 ms read as an unsigned count: (2**64 - 1) // 1000 // 3600 % 24 == 14, daytime (not 23:59).
    ("night of a negative time", dict(exit_at_night=True), 1, [-HOUR, -1], None, R.Signal),
    ("drawdown 5 long at 95 not 95.01", dict(max_drawdown_percent=5.0), 1, [at(0), at(1), at(2)],
     [100.0, 95.01, 95.0], R.MaxDrawdown),
    ("drawdown 5 short at 105 not 104.99", dict(max_drawdown_percent=5.0), -1, [at(0), at(1), at(2)],
     [100.0, 104.99, 105.0], R.MaxDrawdown),
    ("profit 2 long at 102 not 101.99", dict(min_profit_percent=2.0), 1, [at(0), at(1), at(2)],
     [100.0, 101.99, 102.0], R.MinProfitReached),
    ("profit 2 short at 98 not 98.01", dict(min_profit_percent=2.0), -1, [at(0), at(1), at(2)],
     [100.0, 98.01, 98.0], R.MinProfitReached),
    ("bars before night", dict(hold_bars=1, exit_at_night=True), 1, [at(12), at(23)], None, R.MaxBarsReached),
    ("bars before minutes", dict(hold_bars=1, max_hold_minutes=0), 1, [at(12), at(13)], None,
     R.MaxBarsReached),
    ("minutes before night", dict(max_hold_minutes=0, exit_at_night=True), 1, [at(12), at(23)], None,
     R.MaxTimeReached),
    ("drawdown before profit", dict(max_drawdown_percent=5.0, min_profit_percent=-10.0), 1, [at(0), at(1)],
     [100.0, 94.0], R.MaxDrawdown),
    ("custom rules decide nothing", dict(custom_rules={"hold_bars": 0.0, "max_hold_minutes": 0.0}), 1,
     [at(0), at(1)], None, R.Signal),
]


@pytest.mark.parametrize("rules, side, ts, closes, reason", [c[1:] for c in RULES], ids=[c[0] for c in RULES])
def test_exit_rule_boundaries(rules, side, ts, closes, reason):
    closes = closes or [100.0] * len(ts)
    slippage = 0.5
    engine = vyr.TradingEngine(slippage=slippage, enable_dynamic_tp_sl=False,
                               exit_controller=vyr.ExitController(vyr.ExitRules(**rules)))
    signals = [side] * (len(ts) - 1) + [0]
    result = engine.execute_backtest(Signals(signals), bars(closes, ts=ts))
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_time) == (reason, ts[-1])
    assert trade.exit_price == closes[-1] - side * slippage
    assert counters(engine) == expected_counters(reason)


def test_night_window_defaults_when_hours_are_written_none():
    # 13:00 is night only in the window that was written over; 22:00 is night in the default one.
    rules = vyr.ExitRules(exit_at_night=True, night_start_hour=12, night_end_hour=14)
    rules.night_start_hour = None
    rules.night_end_hour = None
    engine = vyr.TradingEngine(exit_controller=vyr.ExitController(rules), enable_dynamic_tp_sl=False)
    result = engine.execute_backtest(Signals([1, 1, 0]), bars([100.0] * 3, ts=[at(10), at(13), at(22)]))
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_time) == (R.NightExit, at(22))


@pytest.mark.parametrize("hold_bars, reason, price", [
    (1, R.MaxBarsReached, 104.0 - 0.5),  # the rule comes before the levels and fills at the slipped close
    (5, R.TakeProfit, 105.0),
])
def test_rules_are_asked_before_levels(hold_bars, reason, price):
    data = bars([100.0, 104.0], high=[100.0, 110.0], low=[100.0, 90.0])
    engine = vyr.TradingEngine(slippage=0.5, enable_dynamic_tp_sl=False,
                               exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=hold_bars)))
    result = engine.execute_backtest(Levels([1, 0], [105.0, None], [95.0, None]), data)
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_price) == (reason, price)
    assert counters(engine) == expected_counters(reason)


@pytest.mark.parametrize("hold_bars, signals, trades", [
    # hold 1 with the signal kept: out at every next close and straight back in
    (1, [1, 1, 1, 1], [(0, 1, R.MaxBarsReached), (1, 2, R.MaxBarsReached), (2, 3, R.MaxBarsReached),
                       (3, 3, R.EndOfData)]),
    # a reversal starts the count again: the short opened on bar 1 sees 1 on bar 2 and 2 on bar 3
    (2, [1, -1, -1, -1], [(0, 1, R.Signal), (1, 3, R.MaxBarsReached), (3, 3, R.EndOfData)]),
])
def test_bars_held_restarts_with_every_opening(hold_bars, signals, trades):
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False,
                               exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=hold_bars)))
    result = engine.execute_backtest(Signals(signals), bars([100.0, 101.0, 102.0, 103.0]))
    assert [(t.entry_time // 60, t.exit_time // 60, t.exit_reason) for t in result.trades] == trades
    assert counters(engine) == expected_counters(*[r for *_, r in trades if r != R.EndOfData])


# --- metrics --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("commission, pairs", [
    (0.0, [(100, 110), (100, 96), (100, 100), (100, 106)]),   # pnl 10, -4, 0, 6
    (0.0, [(100, 110)]),                                       # one trade: no spread
    (0.0, [(100, 105), (200, 210)]),                           # equal returns: no spread
    (0.1, [(100, 110), (100, 90), (50, 51)]),
    (0.0, [(100, 90), (100, 95)]),                             # losses only
])
def test_trade_metrics(commission, pairs):
    """Long trades opened at even bars and closed by a 0 signal at the next bar."""
    closes = [float(p) for pair in pairs for p in pair]
    signals = [1, 0] * len(pairs)
    result = vyr.TradingEngine(commission=commission, enable_dynamic_tp_sl=False).execute_backtest(
        Signals(signals), bars(closes))

    pnls = [x - e - fee(commission, 1, e, x) for e, x in pairs]
    returns = [p / e * 100 for p, (e, _) in zip(pnls, pairs)]
    mean = sum(returns) / len(returns)
    variance = sum((r - mean) ** 2 for r in returns) / len(returns)
    wins, losses = [p for p in pnls if p > 0], [p for p in pnls if p < 0]
    assert [t.returns for t in result.trades] == pytest.approx(returns)
    assert (result.total_trades, result.winning_trades, result.losing_trades) == (len(pairs), len(wins), len(losses))
    assert result.metrics["sharpe_ratio"] == pytest.approx(mean / math.sqrt(variance) if variance > 0 else 0.0)
    assert result.trade_analysis == pytest.approx({"avg_win": sum(wins) / max(len(wins), 1),
                                                   "avg_loss": sum(losses) / max(len(losses), 1)})

    # Flat at every exit bar, and worth nothing extra at an entry bar's close.
    curve, booked = [CAPITAL], CAPITAL
    for p in pnls:
        curve.append(booked)
        booked += p
        curve.append(booked)
    assert result.equity_curve == pytest.approx(curve)
    peak, worst = CAPITAL, 0.0
    for v in curve:
        peak = max(peak, v)
        worst = max(worst, (peak - v) / peak)
    assert result.metrics["max_drawdown"] == pytest.approx(worst)
    assert set(result.metrics) == {"max_drawdown", "sharpe_ratio"}


def test_trade_analysis_of_the_four_trades():
    # pnl 10, -4, 0, 6: the zero trade counts in neither average
    closes = [100.0, 110.0, 100.0, 96.0, 100.0, 100.0, 100.0, 106.0]
    result = vyr.TradingEngine(enable_dynamic_tp_sl=False).execute_backtest(Signals([1, 0] * 4), bars(closes))
    assert result.trade_analysis == pytest.approx({"avg_win": (10 + 6) / 2, "avg_loss": -4 / 1})
    # returns 10, -4, 0, 6 percent: mean 3, population variance (49 + 49 + 9 + 9) / 4 = 29
    assert result.metrics["sharpe_ratio"] == pytest.approx(3 / math.sqrt(29))


@pytest.mark.parametrize("capital, side, closes, drawdowns", [
    # the open long is marked at every close: equity 100, 110, 99, 120
    (100.0, 1, [50.0, 60.0, 49.0, 70.0], [0.0, 0.0, (110 - 99) / 110, 0.0]),
    # never above the starting capital: measured from it
    (100.0, -1, [50.0, 60.0], [0.0, (100 - 90) / 100]),
    (1000.0, 1, [100.0, 90.0, 95.0, 80.0], [0.0, 10 / 1000, 5 / 1000, 20 / 1000]),
])
def test_drawdown_series_follows_the_marked_equity(capital, side, closes, drawdowns):
    ts = [1000 * k for k in range(len(closes))]
    result = vyr.TradingEngine(capital, enable_dynamic_tp_sl=False).execute_backtest(
        Signals([side] * len(closes)), bars(closes, ts=ts))
    assert [p.timestamp for p in result.drawdown_series] == ts
    assert [p.drawdown for p in result.drawdown_series] == pytest.approx(drawdowns)
    assert result.metrics["max_drawdown"] == pytest.approx(max(drawdowns))


# --- daily returns --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("ts, closes, days", [
    # days: (date, bar whose equity is the day's last value)
    ([0, 3600, 86_400], [100, 102, 99], [("1970-01-01", 1), ("1970-01-02", 2)]),
    ([-1, 0], [100, 105], [("1969-12-31", 0), ("1970-01-01", 1)]),
    ([-86_400, -86_401, -86_399], [100, 103, 101], [("1969-12-30", 1), ("1969-12-31", 2)]),
    ([2 * 86_400 + 100, 2 * 86_400 + 50], [100, 104], [("1970-01-03", 1)]),  # later in bar order wins
    ([3 * 86_400, 0, 86_400], [100, 90, 110], [("1970-01-01", 1), ("1970-01-02", 2), ("1970-01-04", 0)]),
    ([946_684_799, 946_684_800, 946_684_800 + 59 * 86_400], [100, 101, 97],
     [("1999-12-31", 0), ("2000-01-01", 1), ("2000-02-29", 2)]),
    ([-2_208_988_801, -2_208_988_800], [100, 98], [("1899-12-31", 0), ("1900-01-01", 1)]),
])
def test_daily_returns(ts, closes, days):
    capital = 1000.0
    result = vyr.TradingEngine(capital, enable_dynamic_tp_sl=False).execute_backtest(
        Signals([1] * len(ts)), bars(closes, ts=ts))
    equity = [capital + c - closes[0] for c in closes]  # a long of one from the first close
    expected, prev = [], capital
    for date, k in days:
        expected.append((date, pytest.approx((equity[k] - prev) / prev)))
        prev = equity[k]
    assert [(d.date, d.return_pct) for d in result.daily_returns] == expected


def test_daily_return_after_a_zero_value_is_zero():
    # Capital 0: the first day starts from 0 and the second from an equity of exactly 0.
    result = vyr.TradingEngine(0.0, enable_dynamic_tp_sl=False).execute_backtest(
        Signals([1, 1, 1]), bars([100.0, 100.0, 101.0], ts=[0, 86_400, 2 * 86_400]))
    assert result.equity_curve == [0.0, 0.0, 0.0, 1.0]
    assert [(d.date, d.return_pct) for d in result.daily_returns] == [
        ("1970-01-01", 0.0), ("1970-01-02", 0.0), ("1970-01-03", 0.0)]
    assert [p.drawdown for p in result.drawdown_series] == [0.0, 0.0, 0.0]

"""TradingEngine.run_intrabar_backtest: signals on main bars, exits found on the minute bars inside them."""

import numpy as np
import pandas as pd
import pytest

import vyr
from strategies import Levels

R = vyr.ExitReason
CAPITAL = 100_000.0
HOUR = 3600
COUNTERS = ["total_exits", "max_bars_exits", "max_time_exits", "night_exits", "drawdown_exits", "profit_exits",
            "signal_exits"]


def frame(rows):
    """Bars from (timestamp, open, high, low, close) rows."""
    ts, o, h, l, c = (list(col) for col in zip(*rows)) if rows else ([], [], [], [], [])
    return pd.DataFrame({"timestamp": np.asarray(ts, dtype=np.int64), "open": np.asarray(o, dtype=np.float64),
                         "high": np.asarray(h, dtype=np.float64), "low": np.asarray(l, dtype=np.float64),
                         "close": np.asarray(c, dtype=np.float64), "volume": np.ones(len(ts))})


def mains(*closes, ranges=None, times=None):
    """Main bars an hour apart; open, high and low equal the close unless a (high, low) range is given."""
    times = times if times is not None else [i * HOUR for i in range(len(closes))]
    ranges = ranges or [(c, c) for c in closes]
    return frame([(t, c, h, l, c) for t, c, (h, l) in zip(times, closes, ranges)])


def minutes(*rows):
    """Minute bars from (timestamp, open) or (timestamp, open, high, low) rows."""
    full = [(r[0], r[1], r[1], r[1], r[1]) if len(r) == 2 else (r[0], r[1], r[2], r[3], r[1]) for r in rows]
    return frame(full)


def shape(trade):
    return trade.side, trade.entry_time, trade.exit_time, trade.entry_price, trade.exit_price, trade.exit_reason


def counters(engine):
    stats = engine.get_exit_statistics()
    return {name: getattr(stats, name) for name in COUNTERS if getattr(stats, name)}


# --- surface --------------------------------------------------------------------------------------------------

def test_method_texts_and_arguments():
    method = vyr.TradingEngine.run_intrabar_backtest
    assert method.__text_signature__ == "($self, strategy, main_data, intrabar_data=None)"
    assert method.__doc__ == ("🔥 Intrabar Backtesting with High-Precision Execution\n"
                              "Uses real minute-level data for accurate TP/SL execution within bars")
    engine = vyr.TradingEngine()
    with pytest.raises(TypeError, match=r"^TradingEngine.run_intrabar_backtest\(\) missing 2 required positional "
                                        r"arguments: 'strategy' and 'main_data'$"):
        engine.run_intrabar_backtest()
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were given$"):
        engine.run_intrabar_backtest(Levels([]), mains(), None, None)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'minute_data'$"):
        engine.run_intrabar_backtest(Levels([]), mains(), minute_data=None)


def test_keywords_and_none_minute_data():
    data = mains(100.0, 101.0)
    by_position = vyr.TradingEngine().run_intrabar_backtest(Levels([1, 1]), data)
    by_keyword = vyr.TradingEngine().run_intrabar_backtest(main_data=data, strategy=Levels([1, 1]),
                                                           intrabar_data=None)
    assert [shape(t) for t in by_position.trades] == [shape(t) for t in by_keyword.trades]
    assert isinstance(by_position, vyr.BacktestResult)


def test_the_strategy_sees_the_main_bars_once():
    strategy = Levels([0, 0])
    vyr.TradingEngine().run_intrabar_backtest(strategy, mains(100.0, 101.0), minutes((0, 1.0), (60, 2.0)))
    [df] = strategy.frames
    assert list(df.columns) == ["timestamp", "open", "high", "low", "close", "volume"]
    assert df["close"].tolist() == [100.0, 101.0]


@pytest.mark.parametrize("method, message", [
    ("has_exit_controller", "Already mutably borrowed"),
    ("get_exit_statistics", "Already mutably borrowed"),
    ("reset", "Already borrowed"),
])
def test_strategy_reentering_the_running_engine(method, message):
    engine = vyr.TradingEngine()
    seen = []

    class Calls:
        def generate_signals(self, df):
            try:
                getattr(engine, method)()
            except RuntimeError as error:
                seen.append(str(error))
            return pd.Series(np.ones(len(df), dtype=np.int64))

    engine.run_intrabar_backtest(Calls(), mains(100.0, 101.0))
    assert seen == [message]
    assert engine.has_exit_controller() is False  # free again


def test_bad_minute_data_fails_before_the_strategy_and_leaves_the_engine_reset():
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False,
                               exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=1)))
    engine.run_with_signals(mains(100.0, 101.0, 102.0).assign(signal=1))
    assert engine.get_exit_statistics().total_exits > 0
    strategy = Levels([1, 1, 1])
    with pytest.raises(KeyError):
        engine.run_intrabar_backtest(strategy, mains(100.0, 101.0, 102.0), minutes((0, 1.0)).drop(columns="close"))
    assert strategy.frames == []
    assert engine.get_exit_statistics().total_exits == 0
    assert engine.generate_result().equity_curve == [CAPITAL]


def test_strategy_errors_pass_through():
    class Broken:
        def generate_signals(self, df):
            raise ZeroDivisionError("inside the strategy")

    with pytest.raises(ZeroDivisionError, match="inside the strategy"):
        vyr.TradingEngine().run_intrabar_backtest(Broken(), mains(100.0), minutes((0, 100.0)))


# --- the run --------------------------------------------------------------------------------------------------

def test_without_minute_data_only_signals_and_the_end_close_trade():
    # Ranges far past both levels: without minute bars no level is tested.
    data = mains(100.0, 101.0, 102.0, 103.0, ranges=[(100, 100), (150, 50), (150, 50), (150, 50)])
    engine = vyr.TradingEngine(slippage=0.5, enable_dynamic_tp_sl=False)
    result = engine.run_intrabar_backtest(Levels([1, 1, 0, -1], [105.0, None, None, 90.0],
                                                 [95.0, None, None, 110.0]), data)
    assert [shape(t) for t in result.trades] == [
        ("long", 0, 2 * HOUR, 100.0, 101.5, R.Signal),
        # entered at the last bar's own time: the close comes 1/60 of the spacing later
        ("short", 3 * HOUR, 3 * HOUR + 60, 103.0, 103.5, R.EndOfData),
    ]
    assert counters(engine) == {"total_exits": 2, "signal_exits": 1}


def test_minute_groups_follow_the_main_bar_windows():
    # A minute before the first main bar is ignored (else it would time the entry); the minute at the next
    # main bar's time belongs to that bar, so bar 0 still shows the open position.
    data = mains(100.0, 100.0, 100.0)
    bars = minutes((-60, 50.0, 50.0, 50.0), (0, 100.0), (HOUR, 100.0, 100.0, 90.0), (HOUR + 60, 100.0))
    result = vyr.TradingEngine().run_intrabar_backtest(Levels([1, 1, 1], [110.0, None, None],
                                                              [95.0, None, None]), data, bars)
    first = result.trades[0]
    assert shape(first) == ("long", 0, HOUR, 100.0, 95.0, R.StopLoss)
    assert result.equity_curve[:3] == [CAPITAL, CAPITAL, CAPITAL - 5.0]
    assert result.equity_curve_timestamps == [0, HOUR, 2 * HOUR]


def test_a_single_main_bar_spans_3600():
    data = mains(100.0)
    bars = minutes((0, 100.0), (HOUR - 1, 100.0), (HOUR, 100.0, 100.0, 50.0))
    result = vyr.TradingEngine().run_intrabar_backtest(Levels([1], [110.0], [95.0]), data, bars)
    # The minute at 3600 is outside the window, so nothing stops the long before the end of data, which is
    # timed at the last minute of the window.
    [trade] = result.trades
    assert shape(trade) == ("long", 0, HOUR - 1, 100.0, 100.0, R.EndOfData)


def test_level_in_the_entry_minute_waits_for_a_later_minute():
    data = mains(100.0, 100.0)
    bars = minutes((0, 100.0, 120.0, 80.0), (60, 100.0, 104.0, 96.0), (120, 104.0, 106.0, 103.0),
                   (HOUR, 100.0))
    engine = vyr.TradingEngine(commission=0.1, slippage=0.5, enable_dynamic_tp_sl=False)
    result = engine.run_intrabar_backtest(Levels([1, 1], [105.0, 105.0], [95.0, 95.0]), data, bars)
    first, second = result.trades
    # Filled at the level without slippage; not reopened before the next main bar.
    assert shape(first) == ("long", 0, 120, 100.0, 105.0, R.TakeProfit)
    assert first.commission_amount == pytest.approx(0.1 / 100 * (100.0 + 105.0))
    assert shape(second) == ("long", HOUR, HOUR, 100.0, 99.5, R.EndOfData)
    assert counters(engine) == {"total_exits": 2}


@pytest.mark.parametrize("side, tp, sl, price", [(1, 102.0, 90.0, 90.0), (-1, 98.0, 110.0, 110.0)])
def test_one_minute_reaching_both_levels_stops_out(side, tp, sl, price):
    data = mains(100.0, 100.0)
    bars = minutes((0, 100.0), (60, 100.0, 120.0, 80.0))
    result = vyr.TradingEngine().run_intrabar_backtest(Levels([side, 0], [tp, None], [sl, None]), data, bars)
    [trade] = result.trades
    assert (trade.exit_reason, trade.exit_price, trade.exit_time) == (R.StopLoss, price, 60)


def test_an_empty_group_defers_the_exit_test_to_the_next_minutes():
    # Main bar 1 has no minutes, though its own range crosses the stop-loss.
    data = mains(100.0, 100.0, 100.0, 100.0, ranges=[(100, 100), (100, 80), (100, 100), (100, 100)])
    bars = minutes((2 * HOUR, 97.0, 97.0, 94.0), (2 * HOUR + 60, 100.0))
    result = vyr.TradingEngine().run_intrabar_backtest(Levels([1, 1, 1, 1], [110.0, None, None, 110.0],
                                                              [95.0, None, None, 95.0]), data, bars)
    assert [shape(t) for t in result.trades] == [
        ("long", 0, 2 * HOUR, 100.0, 95.0, R.StopLoss),
        # reopened on bar 3, whose group is empty: the end close falls at the end of its window
        ("long", 3 * HOUR, 4 * HOUR, 100.0, 100.0, R.EndOfData),
    ]
    assert len(result.equity_curve) == 5


def test_signal_closes_at_the_first_minute_and_opens_at_the_main_close():
    data = mains(100.0, 104.0, ranges=[(101, 99), (106, 102)])
    bars = minutes((30, 99.0), (HOUR + 30, 103.0), (HOUR + 90, 104.0))
    engine = vyr.TradingEngine(slippage=0.5)
    result = engine.run_intrabar_backtest(Levels([1, -1]), data, bars)
    first, second = result.trades
    assert shape(first) == ("long", 30, HOUR, 100.0, 102.5, R.Signal)
    assert shape(second) == ("short", HOUR + 30, HOUR + 90, 104.0, 104.5, R.EndOfData)
    assert (second.take_profit, second.stop_loss) == (104.0 - 2 * 4, 104.0 + 4)  # from the main bar's range
    assert counters(engine) == {"total_exits": 2, "signal_exits": 1}


# With the first minute after the main bar's time, a close by the rule inside the opening main
# bar would exit at 0, before the entry at 60.
@pytest.mark.parametrize("bars, first, second", [
    (minutes((0, 100.0), (60, 100.0), (HOUR, 101.0), (2 * HOUR, 102.0), (2 * HOUR + 60, 102.0)), 0, 2 * HOUR),
    (minutes((60, 100.0), (HOUR + 60, 101.0), (2 * HOUR + 60, 102.0)), 60, 2 * HOUR + 60),
], ids=["first minute at the main bar", "first minute after the main bar"])
def test_exit_rules_wait_until_after_the_entry_bar(bars, first, second):
    engine = vyr.TradingEngine(slippage=0.5, enable_dynamic_tp_sl=False,
                               exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=0)))
    result = engine.run_intrabar_backtest(Levels([1, 1, 1]), mains(100.0, 101.0, 102.0), bars)
    assert [shape(t) for t in result.trades] == [
        ("long", first, HOUR, 100.0, 100.5, R.MaxBarsReached),
        ("long", second, 2 * HOUR + 60, 102.0, 101.5, R.EndOfData),
    ]
    assert all(t.exit_time >= t.entry_time for t in result.trades)
    assert counters(engine) == {"total_exits": 2, "max_bars_exits": 1}


def test_bars_held_counts_main_bars_until_the_rule_holds():
    engine = vyr.TradingEngine(slippage=0.5, enable_dynamic_tp_sl=False,
                               exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=2)))
    closes = [100.0, 101.0, 102.0, 103.0, 104.0]
    bars = minutes(*[(i * HOUR + 30, c) for i, c in enumerate(closes)])
    result = engine.run_intrabar_backtest(Levels([1] * 5), mains(*closes), bars)
    assert shape(result.trades[0]) == ("long", 30, 2 * HOUR, 100.0, 101.5, R.MaxBarsReached)
    assert counters(engine) == {"total_exits": 2, "max_bars_exits": 1}


@pytest.mark.parametrize("with_minutes, exit_time", [(True, 3 * HOUR + 20), (False, 3 * HOUR)])
def test_fewer_signals_than_main_bars(with_minutes, exit_time):
    data = mains(100.0, 101.0, 102.0, 110.0)
    bars = minutes((10, 100.0), (2 * HOUR + 10, 102.0), (3 * HOUR + 10, 109.0), (3 * HOUR + 20, 110.0))
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    result = engine.run_intrabar_backtest(Levels([1, 1]), data, bars if with_minutes else None)
    assert result.equity_curve == [CAPITAL, CAPITAL, CAPITAL + 1.0]
    [trade] = result.trades
    assert (trade.exit_price, trade.exit_time, trade.exit_reason) == (110.0, exit_time, R.EndOfData)
    assert result.final_capital == CAPITAL + 10.0
    assert counters(engine) == {"total_exits": 1}  # the end-of-data close counts here


def test_open_positions_are_marked_by_price_move_times_quantity():
    engine = vyr.TradingEngine(contract_size=2.0, enable_dynamic_tp_sl=False)
    result = engine.run_intrabar_backtest(Levels([1, 1, 1]), mains(100.0, 110.0, 105.0), minutes())
    assert result.equity_curve == [CAPITAL, CAPITAL, CAPITAL + 20.0, CAPITAL + 10.0]
    [trade] = result.trades
    # No minute rows: every group is empty, and the end close falls one spacing after the last bar.
    assert (trade.pnl, trade.quantity, trade.exit_time) == (10.0, 2.0, 3 * HOUR)


def test_descending_main_bars_exit_only_by_signal_or_at_the_end():
    data = mains(100.0, 100.0, 100.0, times=[2 * HOUR, HOUR, 0])
    bars = minutes(*[(t, 100.0, 200.0, 1.0) for t in range(0, 4 * HOUR, 60)])
    result = vyr.TradingEngine().run_intrabar_backtest(Levels([1, 1, 1], [101.0, None, None],
                                                              [99.0, None, None]), data, bars)
    [trade] = result.trades
    assert trade.exit_reason == R.EndOfData


def test_state_after_the_run():
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    result = engine.run_intrabar_backtest(Levels([1, 0]), mains(100.0, 104.0), minutes((0, 100.0), (HOUR, 103.0)))
    again = engine.generate_result()
    assert [shape(t) for t in again.trades] == [shape(t) for t in result.trades]
    assert again.equity_curve == result.equity_curve
    assert result.metrics.keys() == {"max_drawdown", "sharpe_ratio"}
    engine.reset()
    assert engine.generate_result().trades == []

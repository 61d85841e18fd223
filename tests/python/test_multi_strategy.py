"""TradingEngine.run_multi_strategy: one engine per strategy with its share of the capital, one weighted portfolio."""

import math

import numpy as np
import pandas as pd
import pytest

import vyr
from strategies import Signals

R = vyr.ExitReason
CAPITAL = 100_000.0
DAY = 86_400
MISMATCH = "^Strategies, names, and weights must have the same length$"


def bars(*closes):
    ts = np.arange(len(closes), dtype=np.int64) * DAY
    close = np.asarray(closes, dtype=np.float64)
    return pd.DataFrame({"timestamp": ts, "open": close, "high": close, "low": close, "close": close,
                         "volume": np.ones(len(closes))})


class Counted:
    """A table that counts how often its "close" column is read."""

    def __init__(self, df):
        self.df, self.reads = df, 0

    def __len__(self):
        return len(self.df)

    def __getitem__(self, name):
        self.reads += name == "close"
        return self.df[name]


def engine(**kwargs):
    return vyr.TradingEngine(enable_dynamic_tp_sl=False, **kwargs)


# --- surface --------------------------------------------------------------------------------------------------

def test_method_texts_and_arguments():
    method = vyr.TradingEngine.run_multi_strategy
    assert method.__text_signature__ == "($self, strategies, data, strategy_names=None, allocation_weights=None)"
    assert method.__doc__ == "🔥 Multi-Strategy Portfolio Backtesting"
    e = engine()
    with pytest.raises(TypeError, match=r"^TradingEngine.run_multi_strategy\(\) missing 1 required positional "
                                        r"argument: 'data'$"):
        e.run_multi_strategy([])
    with pytest.raises(TypeError, match=r"takes from 2 to 4 positional arguments but 5 were given$"):
        e.run_multi_strategy([], bars(), None, None, None)


@pytest.mark.parametrize("arguments, name", [
    (((Signals([1]),), bars(1.0)), "strategies"),
    ((Signals([1]), bars(1.0)), "strategies"),
    (([Signals([1])], bars(1.0), "Strategy_1"), "strategy_names"),
    (([Signals([1])], bars(1.0), [1]), "strategy_names"),
    (([Signals([1])], bars(1.0), None, "1"), "allocation_weights"),
    (([Signals([1])], bars(1.0), None, ["one"]), "allocation_weights"),
    (([Signals([1])], bars(1.0), None, 1.0), "allocation_weights"),
])
def test_argument_types(arguments, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        engine().run_multi_strategy(*arguments)


def test_strategies_must_be_a_list():
    with pytest.raises(TypeError, match=r"^argument 'strategies': 'tuple' object cannot be converted to 'list'$"):
        engine().run_multi_strategy((Signals([1]),), bars(1.0))

    class Strategies(list):
        pass

    result = engine().run_multi_strategy(Strategies([Signals([1])]), bars(1.0), ("only",), np.array([1.0]))
    assert [s.name for s in result.strategies] == ["only"]


def test_result_classes():
    result = engine().run_multi_strategy([Signals([1, 0])], bars(100.0, 101.0))
    assert isinstance(result, vyr.MultiStrategyResult)
    assert isinstance(result.strategies[0], vyr.StrategyResult)
    assert isinstance(result.portfolio_result, vyr.BacktestResult)
    with pytest.raises(AttributeError):
        result.portfolio_result = None


# --- names, weights and their lengths -------------------------------------------------------------------------

def test_no_strategies():
    result = engine().run_multi_strategy([], bars(100.0, 101.0))
    assert result.strategies == []
    p = result.portfolio_result
    assert (p.initial_capital, p.final_capital, p.total_return) == (CAPITAL, CAPITAL, 0.0)
    assert (p.trades, p.equity_curve, p.equity_curve_timestamps, p.total_trades) == ([], [], [], 0)
    assert engine().run_multi_strategy([], bars(1.0), [], []).strategies == []


@pytest.mark.parametrize("count, names, weights", [
    (0, ["a"], None),
    (0, None, [1.0]),
    (2, ["a"], None),
    (2, ["a", "b", "c"], [0.5, 0.5]),
    (2, None, [1.0]),
])
def test_lengths_must_match_before_any_strategy_runs(count, names, weights):
    strategies = [Signals([1]) for _ in range(count)]
    with pytest.raises(RuntimeError, match=MISMATCH):
        engine().run_multi_strategy(strategies, bars(1.0), names, weights)
    assert all(s.calls == 0 for s in strategies)


def test_bad_data_fails_before_the_lengths_are_checked():
    with pytest.raises(KeyError):
        engine().run_multi_strategy([Signals([1])], bars(1.0).drop(columns="close"), ["a", "b"])


def test_the_data_is_converted_once_more_than_there_are_strategies():
    table = Counted(bars(100.0, 101.0))
    engine().run_multi_strategy([Signals([1, 1]), Signals([0, 1])], table)
    assert table.reads == 3


def test_default_names_and_equal_shares():
    result = engine().run_multi_strategy([Signals([1, 0]), Signals([-1, 0]), Signals([0, 0])], bars(100.0, 106.0))
    assert [s.name for s in result.strategies] == ["Strategy_1", "Strategy_2", "Strategy_3"]
    for s in result.strategies:
        assert s.result.initial_capital == pytest.approx(CAPITAL / 3)
        assert s.result.equity_curve[0] == s.result.initial_capital


def test_duplicate_names_are_accepted():
    result = engine().run_multi_strategy([Signals([1]), Signals([1])], bars(1.0), ["same", "same"])
    assert [s.name for s in result.strategies] == ["same", "same"]


# --- the runs and the portfolio -------------------------------------------------------------------------------

def test_two_strategies_share_the_capital():
    data = bars(100.0, 110.0, 120.0, 90.0)
    long, short = Signals([1, 1, 0, 0]), Signals([0, -1, -1, 0])
    result = engine(commission=0.1).run_multi_strategy([long, short], data)
    assert (long.calls, short.calls) == (1, 1)
    a, b = (s.result for s in result.strategies)
    assert (a.initial_capital, b.initial_capital) == (CAPITAL / 2, CAPITAL / 2)
    assert a.total_return == pytest.approx((a.final_capital - CAPITAL / 2) / (CAPITAL / 2))

    p = result.portfolio_result
    assert p.initial_capital == CAPITAL
    assert [t.side for t in p.trades] == ["long", "short"]  # grouped by strategy
    assert [t.pnl for t in p.trades] == [a.trades[0].pnl * 0.5, b.trades[0].pnl * 0.5]
    assert [t.commission_amount for t in p.trades] == [a.trades[0].commission_amount, b.trades[0].commission_amount]
    assert p.total_commission == pytest.approx(a.total_commission + b.total_commission)
    assert (p.total_trades, p.winning_trades, p.losing_trades) == (2, 2, 0)
    # Each point: the whole capital plus each strategy's weighted profit so far.
    assert p.equity_curve == pytest.approx([CAPITAL + 0.5 * (x - CAPITAL / 2) + 0.5 * (y - CAPITAL / 2)
                                            for x, y in zip(a.equity_curve, b.equity_curve)])
    assert p.equity_curve_timestamps == a.equity_curve_timestamps
    assert p.final_capital == p.equity_curve[-1]
    assert p.final_capital == pytest.approx(CAPITAL + sum(t.pnl for t in p.trades))
    assert p.total_return == pytest.approx((p.final_capital - CAPITAL) / CAPITAL)
    assert [d.timestamp for d in p.drawdown_series] == p.equity_curve_timestamps
    assert p.metrics.keys() == {"max_drawdown", "sharpe_ratio"}


def test_weights_are_used_as_given():
    data = bars(100.0, 110.0, 105.0)
    result = engine().run_multi_strategy([Signals([1, 0, 0]), Signals([-1, -1, -1])], data,
                                         allocation_weights=[1, 1])
    assert [s.result.initial_capital for s in result.strategies] == [CAPITAL, CAPITAL]
    assert result.portfolio_result.equity_curve == [CAPITAL, CAPITAL, CAPITAL, CAPITAL + 5.0]


def test_zero_and_negative_weights():
    data = bars(100.0, 110.0, 105.0)
    result = engine().run_multi_strategy([Signals([1, 0, 0]), Signals([-1, -1, -1])], data,
                                         allocation_weights=[0.0, -2.0])
    zero = result.strategies[0].result
    assert zero.initial_capital == 0.0
    assert math.isinf(zero.total_return)
    p = result.portfolio_result
    assert [t.pnl for t in p.trades] == [0.0, 10.0]  # a losing short turned into a winning trade
    assert (p.winning_trades, p.losing_trades) == (1, 0)
    assert p.equity_curve == [CAPITAL, CAPITAL, CAPITAL + 20.0, CAPITAL + 10.0]


def test_a_shorter_strategy_makes_a_shorter_curve():
    data = bars(100.0, 101.0, 102.0, 103.0)
    result = engine().run_multi_strategy([Signals([1, 1]), Signals([0, 1, 1, 1])], data, allocation_weights=[1, 1])
    first, second = (s.result for s in result.strategies)
    assert (len(first.equity_curve), len(second.equity_curve)) == (3, 5)
    assert first.trades[0].exit_time == 3 * DAY  # still closed at the last bar of the data
    p = result.portfolio_result
    # Past its end the first strategy counts with its last point (+1); the final capital holds
    # both end-of-data closes (+3 and +2).
    assert p.equity_curve == [CAPITAL, CAPITAL, CAPITAL + 1, CAPITAL + 2, CAPITAL + 3]
    assert p.equity_curve_timestamps == second.equity_curve_timestamps == [0, DAY, 2 * DAY, 3 * DAY]
    assert p.final_capital == CAPITAL + sum(t.pnl for t in p.trades) == CAPITAL + 5


# Joined without the strategy whose signals ran out, the last point was 1000.9 although the
# weighted trades sum to -0.6; with that strategy first there were 4 timestamps for 7 points.
@pytest.mark.parametrize("short_first", [False, True])
@pytest.mark.parametrize("commission", [0.0, 0.2])
def test_a_strategy_that_ended_early_still_counts(short_first, commission):
    data = bars(100.0, 101.0, 102.0, 104.0, 104.0, 103.0)
    strategies = [Signals([1] * 6), Signals([0, -1, -1, 0, 0])]  # +3 at the end of data; -3 in five bars
    weights = [0.3, 0.5]
    if short_first:
        strategies.reverse()
        weights.reverse()
    e = engine(initial_capital=1000.0, commission=commission)
    p = e.run_multi_strategy(strategies, data, allocation_weights=weights).portfolio_result
    weighted = sum(t.pnl for t in p.trades)
    if commission == 0.0:
        assert weighted == pytest.approx(-0.6)
        assert p.equity_curve == pytest.approx([1000.0, 1000.0, 1000.3, 1000.1, 999.7, 999.7, 999.4])
    assert p.final_capital == pytest.approx(1000.0 + weighted)
    assert p.total_return == pytest.approx(weighted / 1000.0)
    assert len(p.equity_curve) == 7
    assert p.equity_curve_timestamps == [k * DAY for k in range(6)]
    assert [d.timestamp for d in p.drawdown_series] == p.equity_curve_timestamps
    assert [d.date for d in p.daily_returns] == [f"1970-01-0{k}" for k in range(1, 7)]


def test_the_engine_only_lends_its_settings():
    e = vyr.TradingEngine(enable_dynamic_tp_sl=False,
                          exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=1)))
    data = bars(100.0, 101.0, 102.0, 103.0, 104.0)
    own = e.execute_backtest(Signals([1, 1, 1, 1, 1]), data)
    stats = e.get_exit_statistics().total_exits
    result = e.run_multi_strategy([Signals([1, 1, 1, 1, 1]), Signals([-1, -1, -1, -1, -1])], data)
    # Each strategy engine carries a copy of the exit controller.
    for s in result.strategies:
        assert R.MaxBarsReached in [t.exit_reason for t in s.result.trades]
    after = e.generate_result()
    assert after.equity_curve == own.equity_curve and [t.pnl for t in after.trades] == [t.pnl for t in own.trades]
    assert e.get_exit_statistics().total_exits == stats
    assert e.has_exit_controller()


def test_strategy_errors_end_the_call():
    class Broken:
        def generate_signals(self, df):
            raise ValueError("no signals today")

    later = Signals([1])
    with pytest.raises(ValueError, match="^no signals today$"):
        engine().run_multi_strategy([Signals([1]), Broken(), later], bars(1.0))
    assert later.calls == 0


def test_strategy_reentering_the_running_engine():
    e = engine()
    seen = []

    class Calls:
        def generate_signals(self, df):
            for method in ("generate_result", "reset"):
                try:
                    getattr(e, method)()
                except RuntimeError as error:
                    seen.append(str(error))
            return pd.Series(np.ones(len(df), dtype=np.int64))

    e.run_multi_strategy([Calls()], bars(1.0, 2.0))
    assert seen == ["Already mutably borrowed", "Already borrowed"]


def test_changing_the_list_during_the_run_changes_nothing():
    strategies = []

    class Grows:
        def generate_signals(self, df):
            strategies.append(Signals([1]))
            return pd.Series(np.ones(len(df), dtype=np.int64))

    strategies.append(Grows())
    result = engine().run_multi_strategy(strategies, bars(1.0, 2.0))
    assert len(result.strategies) == 1 and len(strategies) == 2


def test_reads_are_independent_copies():
    result = engine().run_multi_strategy([Signals([1, 1, 0]), Signals([0, -1, 0])], bars(100.0, 103.0, 101.0),
                                         ["a", "b"])
    first, again = result.strategies[0].result, result.strategies[0].result
    assert first is not again
    assert list(first.metrics) == list(again.metrics)  # the same keys in the same order
    assert list(first.trade_analysis) == list(again.trade_analysis)
    assert first.equity_curve == again.equity_curve
    assert result.strategies is not result.strategies
    assert result.strategies[0] is not result.strategies[0]
    assert result.portfolio_result is not result.portfolio_result
    assert list(result.portfolio_result.metrics) == list(result.portfolio_result.metrics)
    names = result.strategies
    names.clear()
    assert [s.name for s in result.strategies] == ["a", "b"]


# --- the dashboard of a weighted portfolio --------------------------------------------------------------------

def portfolio_on_a_walk(weights):
    """Three strategies over 333 daily bars of a random walk from 40: the result and its dashboard."""
    rng = np.random.default_rng(11)
    data = bars(*(40.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, 333)))))
    k = np.arange(len(data))
    strategies = [Signals(np.where((k // 5) % 2 == 0, 1, -1)),                    # always in, turning every 5 bars
                  Signals(np.where((k // 9) % 3 == 0, -1, np.where((k // 9) % 3 == 1, 1, 0))),  # short, long, flat
                  Signals(np.where(k % 17 < 6, 1, 0))]                              # long 6 bars of 17
    result = engine(commission=0.1, contract_size=10.0).run_multi_strategy(strategies, data,
                                                                            allocation_weights=weights)
    dashboard = vyr.DashboardGenerator(initial_capital=CAPITAL).generate_dashboard(result.portfolio_result, data)
    return result, dashboard


@pytest.mark.parametrize("weights", [None, [0.5, -0.2, 2.0], [1.0, 1.0, 1.0]])
def test_the_dashboard_weights_closed_trades_but_not_open_positions(weights):
    result, dashboard = portfolio_on_a_walk(weights)
    p = result.portfolio_result
    portfolio = np.array(p.equity_curve[1:])
    shown = np.array([point.equity for point in dashboard.equity_curve])
    # The dashboard counts each strategy's open profit (its own curve less its capital and its closed
    # trades) in full, the portfolio by the weight. At the last bar all is closed: the dashboard ends
    # at the final capital, after the closing fees.
    expected = portfolio.copy()
    for s in result.strategies:
        own = s.result
        closed = np.array([sum(t.pnl for t in own.trades if t.exit_time <= ts) for ts in p.equity_curve_timestamps])
        weight = own.initial_capital / CAPITAL
        expected += (1 - weight) * (np.array(own.equity_curve[1:]) - own.initial_capital - closed)
    assert shown[:-1] == pytest.approx(expected[:-1])
    assert shown[-1] == pytest.approx(p.final_capital)
    drawdown = dashboard.performance_metrics.max_drawdown
    if weights == [1.0, 1.0, 1.0]:
        assert shown[:-1] == pytest.approx(portfolio[:-1])
        assert drawdown == round(p.metrics["max_drawdown"] * 100, 2)
    else:  # the default 1/3 each as much as any other weights
        assert np.abs(shown - portfolio).max() > 10.0
    if weights is None:
        assert drawdown != round(p.metrics["max_drawdown"] * 100, 2)


def test_a_weighted_trade_keeps_its_own_returns():
    result, dashboard = portfolio_on_a_walk(None)
    own = [(s.result.initial_capital / CAPITAL, t) for s in result.strategies for t in s.result.trades]
    trades = result.portfolio_result.trades
    assert len(trades) == len(own) == len(dashboard.extended_trades) > 100
    for trade, row, (weight, alone) in zip(trades, dashboard.extended_trades, own):
        assert weight == pytest.approx(1 / 3)
        assert trade.pnl == pytest.approx(weight * alone.pnl)
        assert trade.returns == row.returns == alone.returns
        assert row.profit == pytest.approx(trade.pnl)
    assert any(abs(t.pnl) > 1.0 for t in trades)

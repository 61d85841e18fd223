"""Settings outside their useful range are taken as given: each row of the README's settings table as it
reads, on the README's bars and on bars of another length and other prices."""

import json
import math
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np
import pandas as pd
import pytest

import graph_backtester as gb
import vyr
from price_tables import QUARTER_HOURS, README, row_of
from strategies import Signals
from test_engine_behaviour import R, at, bars
from test_graph_backtester import bars as csv_bars

USUAL = dict(initial_capital=100_000.0, commission=0.05, slippage=0.01, contract_size=100.0,
             enable_dynamic_tp_sl=False)


@dataclass
class Table:
    name: str
    bars: pd.DataFrame
    bar_of: dict = field(init=False, repr=False)     # bar index by timestamp

    def __post_init__(self):
        self.bar_of = row_of(self.bars)

    @property
    def is_readme(self):
        return self.name == README.name


@pytest.fixture(scope="module", params=[README, QUARTER_HOURS], ids=lambda prices: prices.name)
def table(request):
    return Table(request.param.name, request.param.table())


def run(data, rules=None, **changed):
    settings = USUAL | changed
    if rules is not None:
        settings["exit_controller"] = vyr.ExitController(vyr.ExitRules(**rules))
    return vyr.TradingEngine(**settings).run_with_signals(data)


def pnls(result):
    return [trade.pnl for trade in result.trades]


class Span(NamedTuple):
    entry_time: int
    exit_time: int
    entry_price: float
    direction: int
    by_rule: bool       # closed by the setting under test


def engine_spans(result, reasons):
    return [Span(t.entry_time, t.exit_time, t.entry_price, 1 if t.side == "long" else -1,
                 any(t.exit_reason == reason for reason in reasons)) for t in result.trades]


def graph_spans(trades, reason):
    return [Span(t["entry_time"], t["exit_time"], t["entry_price"], t["direction"], t["exit_reason"] == reason)
            for t in trades]


def closes_at_first(table, spans, holds):
    """Each span closed by the rule closes at the first bar after its entry where holds(span, bar) does;
    one closed otherwise never met it."""
    bar_of = table.bar_of
    for span in spans:
        start, end = bar_of[span.entry_time], bar_of[span.exit_time]
        met = next((k for k in range(start + 1, end + 1) if holds(span, k)), None)
        assert met == (end if span.by_rule else None), span


# ---- the engine


def sides(table):
    """The table's signals as they are and reversed: without fees, one run gains what the other loses."""
    return [table.bars.assign(signal=side * table.bars["signal"]) for side in (1, -1)]


@pytest.mark.parametrize("capital, total_return", [
    (0.0, lambda profit: math.copysign(math.inf, profit)),
    (-100_000.0, lambda profit: profit / -100_000.0),          # a loss reads as a gain
    (math.nan, lambda profit: math.nan),
], ids=["0: infinite, of the profit's sign", "below 0: the sign reversed", "NaN"])
def test_capital_out_of_range(table, capital, total_return):
    profits = []
    for data in sides(table):
        usual, changed = run(data, commission=0.0, slippage=0.0), run(data, commission=0.0, slippage=0.0,
                                                                         initial_capital=capital)
        profit = usual.final_capital - usual.initial_capital
        assert pnls(changed) == pnls(usual)
        assert changed.total_return == pytest.approx(total_return(profit), nan_ok=True)
        assert math.isnan(changed.final_capital) is math.isnan(capital)
        profits.append(profit)
    assert profits[0] == pytest.approx(-profits[1]) and profits[0] != 0.0


def test_capital_0_without_profit_is_a_return_of_nan(table):
    assert math.isnan(run(table.bars, initial_capital=0.0, contract_size=0.0).total_return)


def fall_below_best_profit(curve):
    """Deepest fall of a curve that starts at 0 below its best point so far, as a fraction of that point;
    0 while no point is above 0."""
    curve = np.asarray(curve)
    best = np.maximum.accumulate(curve)
    above = best > 0.0
    return float(np.max(np.where(above, (best - curve) / np.where(above, best, 1.0), 0.0)))


def test_capital_0_measures_the_drawdown_against_the_best_profit(table):
    for data in sides(table):
        result = run(data, initial_capital=0.0)
        assert result.equity_curve[0] == 0.0
        assert result.metrics["max_drawdown"] == pytest.approx(fall_below_best_profit(result.equity_curve))


def close_of(table, trade):
    return table.bars["close"].iloc[table.bar_of[trade.exit_time]]


# id, changed settings, the settings of the run to compare with, what holds of the pair
MONEY_CASES = [
    ("commission below 0 is income", dict(commission=-5.0), dict(commission=0.0),
     lambda table, run_, other: all(t.commission_amount < 0 for t in run_.trades)
     and pnls(run_) == pytest.approx([p - t.commission_amount for p, t in zip(pnls(other), run_.trades)])),
    ("slippage below 0 fills exits better", dict(slippage=-0.5), dict(slippage=0.0),
     lambda table, run_, other: [t.exit_price for t in run_.trades]
     == pytest.approx([close_of(table, t) + (0.5 if t.side == "long" else -0.5) for t in run_.trades])
     and all(a > b for a, b in zip(pnls(run_), pnls(other)))),
    ("contract size 0 trades nothing", dict(contract_size=0.0), {},
     lambda table, run_, other: len(run_.trades) == len(other.trades) and set(pnls(run_)) == {0.0}
     and run_.total_return == 0.0),
    ("contract size below 0 reverses every pnl", dict(contract_size=-100.0), {},
     lambda table, run_, other: pnls(run_) == pytest.approx([-p for p in pnls(other)])),
]


@pytest.mark.parametrize("changed, other, holds", [c[1:] for c in MONEY_CASES], ids=[c[0] for c in MONEY_CASES])
def test_money_out_of_range(table, changed, other, holds):
    assert holds(table, run(table.bars, **changed), run(table.bars, **other))


@pytest.mark.parametrize("rules, reason", [
    (dict(hold_bars=0), R.MaxBarsReached),
    (dict(max_hold_minutes=0), R.MaxTimeReached),
    (dict(max_hold_minutes=-60), R.MaxTimeReached),
])
def test_holding_0_closes_every_position_at_the_next_bar(table, rules, reason):
    result = run(table.bars, rules)
    assert len(result.trades) > len(run(table.bars).trades)
    closes_at_first(table, engine_spans(result, [reason]), lambda span, bar: True)


def profit_percent(table, span, bar):
    return span.direction * (table.bars["close"].iloc[bar] - span.entry_price) / span.entry_price * 100.0


# rule, reason, whether it holds at a profit p, README trades at 0 and at -1
LIMIT_RULES = [
    ("max_drawdown_percent", R.MaxDrawdown, lambda p, value: p <= -value, {0.0: 307, -1.0: 1_932}),
    ("min_profit_percent", R.MinProfitReached, lambda p, value: p >= value, {0.0: 475, -1.0: 1_923}),
]


@pytest.mark.parametrize("value", [0.0, -1.0])
@pytest.mark.parametrize("rule, reason, holds, readme_trades", LIMIT_RULES, ids=[r[0] for r in LIMIT_RULES])
def test_profit_limits_of_0_or_below_close_at_the_first_close_within_them(table, value, rule, reason, holds,
                                                                         readme_trades):
    result = run(table.bars, {rule: value})
    assert len(result.trades) > len(run(table.bars).trades)
    closes_at_first(table, engine_spans(result, [reason]),
                    lambda span, bar: holds(profit_percent(table, span, bar), value))
    if table.is_readme:
        assert len(result.trades) == readme_trades[value]
        if value < 0:                                       # nearly always at the next bar
            next_bar = [table.bar_of[t.exit_time] - table.bar_of[t.entry_time] == 1 for t in result.trades]
            assert sum(next_bar) > 0.99 * len(next_bar)


@pytest.mark.parametrize("rules, reason", [
    (dict(max_drawdown_percent=0.0), R.MaxDrawdown), (dict(max_drawdown_percent=-1.0), R.MaxDrawdown),
    (dict(min_profit_percent=0.0), R.MinProfitReached), (dict(min_profit_percent=-1.0), R.MinProfitReached),
])
def test_profit_limits_of_0_or_below_close_at_an_unchanged_price(rules, reason):
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False, exit_controller=vyr.ExitController(vyr.ExitRules(**rules)))
    ts = [at(0), at(1), at(2)]
    result = engine.execute_backtest(Signals([1, 1, 0]), bars([100.0] * 3, ts=ts))
    assert (result.trades[0].exit_reason, result.trades[0].exit_time) == (reason, ts[1])


EVERY_HOUR = set(range(24))


@pytest.mark.parametrize("start, end, night", [
    (22, 6, {22, 23} | set(range(6))),
    (25, 6, set(range(6))),              # from 0:00
    (22, 25, {22, 23}),                  # until midnight
    (3, 3, set()),
    (25, 30, set()),
    (30, 25, EVERY_HOUR),
])
def test_night_hours(table, start, end, night):
    in_millis = Table(table.name, table.bars.assign(timestamp=table.bars["timestamp"] * 1000))
    result = run(in_millis.bars, dict(exit_at_night=True, night_start_hour=start, night_end_hour=end))

    def hour(bar):
        return int(in_millis.bars["timestamp"].iloc[bar]) // 3_600_000 % 24

    closes_at_first(in_millis, engine_spans(result, [R.NightExit]), lambda span, bar: hour(bar) in night)
    hours_closed = {t.exit_time // 3_600_000 % 24 for t in result.trades if t.exit_reason == R.NightExit}
    assert hours_closed == night


# ---- the graph backtester

ALWAYS = {"entry_rules": [{"condition": "close > 0", "signal": "always_long"}], "exit_rules": [],
          "position_size": 100.0}
ALWAYS_SHORT = ALWAYS | {"entry_rules": [{"condition": "close > 0", "signal": "always_short"}]}
FIVE_BARS = ALWAYS | {"exit_rules": [{"condition": "bars_held >= 5", "reason": "five_bars"}]}
README_STRATEGY = {
    "entry_rules": [{"condition": "close > sma20 && current_drawdown < 0.2", "signal": "trend_long"}],
    "exit_rules": [{"condition": "close < sma20", "reason": "below_average"}],
    "stop_loss_pct": 0.01, "take_profit_pct": 0.03, "max_hold_bars": 48, "position_size": 100.0,
}


@pytest.fixture(scope="module")
def csv(table, tmp_path_factory):
    columns = table.bars[["timestamp", "open", "high", "low", "close", "volume"]]
    path = tmp_path_factory.mktemp(table.name) / "bars.csv"
    path.write_text(columns.assign(sma20=table.bars["close"].rolling(20).mean()).to_csv(index=False, na_rep=""))
    return str(path)


def graph_run(csv, document, capital=100_000.0, commission=0.0, slippage=0.0):
    return gb.run_graph_backtest_py(csv, json.dumps(document), capital, commission, slippage).get_trades()


def valid(document):
    return gb.validate_strategy_json(json.dumps(document))["valid"]


@pytest.mark.parametrize("level, reason, factor, touched, wins", [
    ("stop_loss_pct", "StopLoss", 1.01, lambda low, high, level: low <= level, True),
    ("take_profit_pct", "TakeProfit", 0.99, lambda low, high, level: high >= level, False),
])
def test_a_negative_level_lies_on_the_other_side_of_the_entry(table, csv, level, reason, factor, touched, wins):
    document = ALWAYS | {level: -0.01}
    assert valid(document)
    trades = graph_run(csv, document)
    low, high = table.bars["low"].to_numpy(), table.bars["high"].to_numpy()
    closes_at_first(table, graph_spans(trades, reason),
                    lambda span, bar: touched(low[bar], high[bar], factor * span.entry_price))
    closed = [t for t in trades if t["exit_reason"] == reason]
    assert len(closed) == len(trades) - 1                  # the last one closes at the end of the data
    for trade in closed:
        assert trade["exit_price"] == pytest.approx(factor * trade["entry_price"])
        assert (trade["pnl"] > 0) is wins


@pytest.mark.parametrize("value", [1, 2, 3])
@pytest.mark.parametrize("document", [ALWAYS, ALWAYS_SHORT], ids=["long", "short"])
@pytest.mark.parametrize("level", ["stop_loss_pct", "take_profit_pct"])
def test_a_level_of_1_or_above_never_fires_on_the_tables(table, csv, document, level, value):
    assert table.bars["low"].min() > 0 and table.bars["high"].max() < 2 * table.bars["close"].iloc[0]
    assert valid(document | {level: value})
    trades = graph_run(csv, document | {level: value})
    assert [(t["exit_reason"], t["exit_time"]) for t in trades] == [("EndOfData", table.bars["timestamp"].iloc[-1])]


def test_percents_typed_for_the_levels_change_nothing(csv):
    assert graph_run(csv, FIVE_BARS | {"stop_loss_pct": 2, "take_profit_pct": 3}) == graph_run(csv, FIVE_BARS)


RISING, FALLING = [100.0, 150.0, 250.0, 400.0, 450.0], [100.0, 40.0, 10.0, 1.0, 0.01]


@pytest.mark.parametrize("closes, document, level, value, first_exit", [
    (RISING, ALWAYS, "take_profit_pct", 1, ("TakeProfit", 200.0)),
    (RISING, ALWAYS, "take_profit_pct", 2, ("TakeProfit", 300.0)),
    (RISING, ALWAYS, "take_profit_pct", 3, ("TakeProfit", 400.0)),
    (RISING, ALWAYS_SHORT, "stop_loss_pct", 1, ("StopLoss", 200.0)),
    (RISING, ALWAYS_SHORT, "stop_loss_pct", 2, ("StopLoss", 300.0)),
    (FALLING, ALWAYS, "stop_loss_pct", 1, ("EndOfData", 0.01)),
    (FALLING, ALWAYS, "stop_loss_pct", 2, ("EndOfData", 0.01)),
    (FALLING, ALWAYS_SHORT, "take_profit_pct", 1, ("EndOfData", 0.01)),
    (FALLING, ALWAYS_SHORT, "take_profit_pct", 2, ("EndOfData", 0.01)),
])
def test_a_level_of_1_or_above_lies_at_0_or_below_or_a_doubling_away(tmp_path, closes, document, level, value,
                                                                      first_exit):
    first = graph_run(csv_bars(tmp_path, closes), document | {level: value})[0]
    assert (first["exit_reason"], first["exit_price"]) == first_exit


def test_max_hold_bars_0_closes_every_position_at_the_next_bar(table, csv):
    trades = graph_run(csv, FIVE_BARS | {"max_hold_bars": 0})
    assert trades == graph_run(csv, FIVE_BARS | {"max_hold_bars": 1})
    closes_at_first(table, graph_spans(trades, "MaxHoldTime"), lambda span, bar: True)
    assert len(trades) == len(table.bars)


def test_max_hold_bars_below_0_is_refused(csv):
    document = FIVE_BARS | {"max_hold_bars": -1}
    assert not valid(document)
    with pytest.raises(RuntimeError, match="expected u64"):
        graph_run(csv, document)


@pytest.mark.parametrize("money, gain", [(dict(commission=-1.0), 1.0), (dict(slippage=-1.0), 2 * 100.0)],
                         ids=["commission", "slippage"])
def test_graph_money_below_0_adds_to_every_trade(csv, money, gain):
    plain, changed = graph_run(csv, FIVE_BARS), graph_run(csv, FIVE_BARS, **money)
    assert [t["pnl"] for t in changed] == pytest.approx([t["pnl"] + gain for t in plain])


@pytest.mark.parametrize("capital", [0.0, math.nan, -100_000.0])
def test_graph_capital_leaves_the_pnl(csv, capital):
    assert [t["pnl"] for t in graph_run(csv, FIVE_BARS, capital)] == [t["pnl"] for t in graph_run(csv, FIVE_BARS)]


@pytest.mark.parametrize("entry", [README_STRATEGY["entry_rules"][0]["condition"], "total_return_pct < 100"],
                         ids=["the README's strategy", "a rule on the return"])
def test_graph_capital_0_or_nan_fails_a_rule_on_the_account(csv, entry):
    document = README_STRATEGY | {"entry_rules": [{"condition": entry, "signal": "long"}]}
    assert graph_run(csv, document)
    assert [graph_run(csv, document, capital) for capital in (0.0, math.nan)] == [[], []]


def test_graph_position_size_0_is_refused(csv):
    message = "Invalid position size: 0, expected a number greater than 0"
    assert gb.validate_strategy_json(json.dumps(ALWAYS | {"position_size": 0}))["error"] == message
    with pytest.raises(RuntimeError, match=message):
        graph_run(csv, ALWAYS | {"position_size": 0})


# ---- the dashboard


def dashboard(table, result, **settings):
    generator = vyr.DashboardGenerator(**({"initial_capital": 100_000.0} | settings))
    return generator, generator.generate_dashboard(result, table.bars)


def test_dashboard_commission_and_slippage_change_no_figure(table, tmp_path):
    result = run(table.bars)
    texts = []
    for money in ({}, {"commission": 0.05, "slippage": 0.01}, {"commission": -5.0, "slippage": -1.0}):
        generator, shown = dashboard(table, result, **money)
        generator.export_to_json(shown, str(tmp_path / "dashboard.json"))
        texts.append((tmp_path / "dashboard.json").read_text())
    assert texts[1] == texts[0] and texts[2] == texts[0]


def test_dashboard_capital_other_than_the_engines_is_another_base(table):
    result = run(table.bars)
    (_, own), (_, other) = dashboard(table, result), dashboard(table, result, initial_capital=10_000.0)
    assert [p.equity for p in other.equity_curve] == pytest.approx([p.equity - 90_000.0 for p in own.equity_curve],
                                                                    rel=0, abs=1e-6)
    assert [p.drawdown for p in other.drawdown_curve] == pytest.approx([p.drawdown for p in own.drawdown_curve])
    assert [(t.profit, t.returns) for t in other.extended_trades] == [(t.profit, t.returns)
                                                                      for t in own.extended_trades]

    def returns(shown):
        metrics = shown.performance_metrics
        return ([metrics.total_return, metrics.annual_return, metrics.max_drawdown]
                + [m.return_pct for m in shown.monthly_returns] + [p.returns for p in shown.equity_curve]
                + [p.drawdown_pct for p in shown.drawdown_curve])

    moved = [(a, b) for a, b in zip(returns(own), returns(other)) if a != 0.0]
    assert len(moved) > len(table.bars) // 2 and all(a != b for a, b in moved)


def test_graph_metrics_of_a_run_without_a_trade_are_empty(csv):
    document = json.dumps(README_STRATEGY)
    traded = gb.run_graph_backtest_py(csv, document, 100_000.0, 0.0, 0.0)
    assert traded.get_trade_count() > 0 and "win_rate" in traded.get_metrics()
    for capital in (0.0, math.nan):
        idle = gb.run_graph_backtest_py(csv, document, capital, 0.0, 0.0)
        assert idle.get_trade_count() == 0 and idle.get_metrics() == {}
        with pytest.raises(KeyError):
            idle.get_metrics()["win_rate"]


# ---- the reinforcement-learning environment


def long_episode(table, **settings):
    """(each observation, each reward, each info) of an episode that holds a long position throughout."""
    env = vyr.RLEnvironment(initial_capital=100_000.0, commission=0.05, **settings)
    env.load_data(table.bars)
    observation, info = env.reset()
    observations, rewards, infos, terminated = [observation], [], [info], False
    while not terminated:
        observation, reward, terminated, _, info = env.step(1)
        observations.append(observation)
        rewards.append(reward)
        infos.append(info)
    return observations, rewards, infos


def test_rl_window_0_observes_the_account_alone(table):
    observations, rewards, infos = long_episode(table, window_size=0)
    assert len(rewards) == len(table.bars) - 1
    assert {len(observation) for observation in observations} == {3}
    # The equity over 100,000, the position, whether one is open: no bar.
    assert observations[0] == [1.0, 0.0, 0.0]
    for observation, info in zip(observations[1:], infos[1:]):
        assert observation == pytest.approx([info["portfolio_value"] / 100_000.0, 1.0, 1.0])
    windowed = long_episode(table, window_size=10)[0]
    assert {len(observation) for observation in windowed} == {53}


def test_rl_risk_free_rate_is_a_fraction(table):
    # The Sharpe reward takes rate / 252 from the mean, over the same spread: 2 takes 100 times what 0.02 takes.
    rewards = {rate: np.array(long_episode(table, window_size=10, reward_type=vyr.RewardType.SharpeRatio,
                                           risk_free_rate=rate)[1]) for rate in (0.0, 0.02, 2.0)}
    taken = {rate: rewards[0.0] - rewards[rate] for rate in (0.02, 2.0)}
    assert (taken[0.02] > 0).sum() > len(table.bars) // 2
    assert taken[2.0] == pytest.approx(100.0 * taken[0.02])
    assert np.mean(rewards[2.0]) < 50 * np.mean(rewards[0.02]) < 0

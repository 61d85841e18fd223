"""Settings outside their useful range are taken as given: what each one then does to a run."""

import json
import math

import pytest

import graph_backtester as gb
import vyr
from strategies import Signals
from test_engine_behaviour import R, at, bars
from test_graph_backtester import bars as csv_bars, strategy

CLOSES = [100.0, 102.0, 99.0, 103.0, 101.0, 104.0]
SIGNALS = [1, 1, -1, -1, 1, 0]
PLAIN = dict(initial_capital=10_000.0, commission=0.05, slippage=0.0, contract_size=2.0, enable_dynamic_tp_sl=False)


def engine_run(**changed):
    return vyr.TradingEngine(**(PLAIN | changed)).execute_backtest(Signals(SIGNALS), bars(CLOSES))


def pnls(result):
    return [trade.pnl for trade in result.trades]


# id, changed settings, what holds of the run against the run with PLAIN
ENGINE_CASES = [
    ("capital 0", dict(initial_capital=0.0),
     lambda run, plain: math.isinf(run.total_return) and pnls(run) == pnls(plain)),
    ("capital below 0 reverses the return", dict(initial_capital=-10_000.0),
     lambda run, plain: run.total_return == pytest.approx(-plain.total_return)),
    ("capital NaN", dict(initial_capital=math.nan),
     lambda run, plain: math.isnan(run.final_capital) and math.isnan(run.total_return)),
    ("commission below 0 is income", dict(commission=-0.05),
     lambda run, plain: all(t.commission_amount < 0 for t in run.trades)
     and all(a > b for a, b in zip(pnls(run), pnls(plain)))),
    ("slippage below 0 fills exits better", dict(slippage=-0.5),
     lambda run, plain: [t.exit_price for t in run.trades]
     == [t.exit_price + (0.5 if t.side == "long" else -0.5) for t in plain.trades]
     and all(a > b for a, b in zip(pnls(run), pnls(plain)))),
    ("contract size 0 trades nothing", dict(contract_size=0.0),
     lambda run, plain: len(run.trades) == len(plain.trades) and set(pnls(run)) == {0.0}
     and run.total_return == 0.0),
    ("contract size below 0 reverses every pnl", dict(contract_size=-2.0),
     lambda run, plain: pnls(run) == pytest.approx([-p for p in pnls(plain)])),
]


@pytest.mark.parametrize("changed, holds", [c[1:] for c in ENGINE_CASES], ids=[c[0] for c in ENGINE_CASES])
def test_engine_settings_out_of_range(changed, holds):
    plain = engine_run()
    assert len(plain.trades) == 3 and plain.total_return != 0.0
    assert holds(engine_run(**changed), plain)


# id, rules, timestamps of a long held until the last bar, reason and index of the bar that closes it
RULE_CASES = [
    ("drawdown below 0 closes unchanged price", dict(max_drawdown_percent=-1.0), [at(0), at(1), at(2)],
     R.MaxDrawdown, 1),
    ("profit target below 0 closes unchanged price", dict(min_profit_percent=-1.0), [at(0), at(1), at(2)],
     R.MinProfitReached, 1),
    ("night from hour 25 runs from midnight", dict(exit_at_night=True, night_start_hour=25),
     [at(12), at(23), at(3, day=1), at(12, day=1)], R.NightExit, 2),
]


@pytest.mark.parametrize("rules, ts, reason, closing_bar", [c[1:] for c in RULE_CASES],
                         ids=[c[0] for c in RULE_CASES])
def test_exit_rules_out_of_range(rules, ts, reason, closing_bar):
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False, exit_controller=vyr.ExitController(vyr.ExitRules(**rules)))
    result = engine.execute_backtest(Signals([1] * (len(ts) - 1) + [0]), bars([100.0] * len(ts), ts=ts))
    assert (result.trades[0].exit_reason, result.trades[0].exit_time) == (reason, ts[closing_bar])


GRAPH_CLOSES = [100.0, 100.5, 100.2, 100.6, 100.3, 100.8, 100.4, 100.9]   # moves below 1 %
ALWAYS = dict(entry="close > 0", exit_="bars_held >= 3", position_size=2.0)


def graph_trades(tmp_path, capital=1_000.0, commission=0.0, slippage=0.0, **settings):
    document = strategy(**(ALWAYS | settings))
    path = csv_bars(tmp_path, GRAPH_CLOSES)
    return gb.run_graph_backtest_py(path, document, capital, commission, slippage).get_trades()


@pytest.mark.parametrize("level, reason, wins", [("stop_loss_pct", "StopLoss", True),
                                                 ("take_profit_pct", "TakeProfit", False)])
def test_a_negative_level_validates_and_closes_at_the_next_bar(tmp_path, level, reason, wins):
    assert gb.validate_strategy_json(strategy(**(ALWAYS | {level: -0.01})))["valid"] is True
    trades = graph_trades(tmp_path, **{level: -0.01})
    closed = trades[:-1]                                   # the last one closes at the end of the data
    assert len(closed) == len(GRAPH_CLOSES) - 1
    for trade in closed:
        assert (trade["exit_reason"], trade["exit_time"] - trade["entry_time"]) == (reason, 1)
        assert trade["exit_price"] == pytest.approx(trade["entry_price"] * 1.01 if wins else trade["entry_price"] * 0.99)
        assert (trade["pnl"] > 0) is wins


@pytest.mark.parametrize("money, gain", [(dict(commission=-1.0), 1.0), (dict(slippage=-1.0), 2 * 2.0)],
                         ids=["commission", "slippage"])
def test_graph_money_below_0_adds_to_every_trade(tmp_path, money, gain):
    plain, changed = graph_trades(tmp_path), graph_trades(tmp_path, **money)
    assert [t["pnl"] for t in changed] == pytest.approx([t["pnl"] + gain for t in plain])


@pytest.mark.parametrize("capital", [0.0, math.nan, -1_000.0])
def test_graph_capital_is_accepted_and_leaves_the_pnl(tmp_path, capital):
    assert [t["pnl"] for t in graph_trades(tmp_path, capital=capital)] == [t["pnl"] for t in graph_trades(tmp_path)]
    ratio_rules = [graph_trades(tmp_path, capital=capital, entry=entry)
                   for entry in ("total_return_pct < 100", "total_return_pct >= 100")]
    if capital > 0 or capital < 0:
        assert len(ratio_rules[0]) > 0
    else:                                                   # 0 and NaN: the ratio answers no comparison
        assert ratio_rules == [[], []]


def test_graph_position_size_is_the_one_setting_refused(tmp_path):
    message = "Invalid position size: 0, expected a number greater than 0"
    assert gb.validate_strategy_json(strategy(**(ALWAYS | {"position_size": 0})))["error"] == message
    with pytest.raises(RuntimeError, match=message):
        graph_trades(tmp_path, position_size=0)

"""RLEnvironment and RewardType as Python sees them."""

import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import vyr

R = vyr.RewardType
MEMBERS = ["PortfolioReturn", "LogReturn", "SharpeRatio", "CalmarRatio", "RiskAdjustedReturn"]


def frame(closes):
    closes = np.asarray(closes, dtype=np.float64)
    n = len(closes)
    return pd.DataFrame({"timestamp": np.arange(n, dtype=np.int64) * 60_000, "open": closes,
                         "high": closes + 1.0, "low": closes - 1.0, "close": closes,
                         "volume": np.arange(n, dtype=np.float64)})


CLOSES = [100.0, 101.0, 103.0, 102.0, 106.0, 104.0, 105.0]


def environment(window=2, closes=CLOSES, **kwargs):
    env = vyr.RLEnvironment(window_size=window, **kwargs)
    env.load_data(frame(closes))
    return env


# RewardType


def test_reward_type_members():
    assert [name for name in vars(R) if name in MEMBERS] == MEMBERS
    for value, name in enumerate(MEMBERS):
        member = getattr(R, name)
        assert member is getattr(R, name)
        assert int(member) == value
        assert repr(member) == str(member) == f"RewardType.{name}"
    with pytest.raises(TypeError, match="^No constructor defined for RewardType$"):
        R()


@pytest.mark.parametrize("left, right, equal", [
    (R.SharpeRatio, 2, True),
    (R.SharpeRatio, R.SharpeRatio, True),
    (R.SharpeRatio, R.LogReturn, False),
    (R.LogReturn, True, True),
    (R.PortfolioReturn, np.int64(0), True),
    (R.CalmarRatio, 2**70, False),
    (R.LogReturn, "LogReturn", False),
    (R.SharpeRatio, 2.0, False),
    (R.LogReturn, None, False),
])
def test_reward_type_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal
    assert bool(right == left) is equal


def test_reward_type_has_no_order_or_hash():
    with pytest.raises(TypeError):
        R.LogReturn < 2
    with pytest.raises(TypeError):
        R.LogReturn >= R.PortfolioReturn
    with pytest.raises(TypeError):
        hash(R.LogReturn)


# Constructor and class surface


def test_class_surface():
    cls = vyr.RLEnvironment
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == ("(initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, "
                                      "exit_controller=None, reward_type=..., reward_multiplier=1.0, "
                                      "risk_free_rate=0.0)")
    methods = ["load_data", "get_backtest_result", "reset", "step", "calculate_reward", "get_observation",
               "get_graph_observation"]
    assert [name for name in vars(cls) if name in methods] == methods
    assert cls.step.__text_signature__ == "($self, action)"
    assert cls.get_graph_observation.__doc__ == ("Get current market state as a graph observation (for GNN agents)\n"
                                                 "Returns (node_features, edge_index, node_types)")
    assert R.__doc__ is None and R.__text_signature__ is None


@pytest.mark.parametrize("kwargs, error, message", [
    ({"reward_type": 2}, TypeError, "^argument 'reward_type': 'int' object cannot be converted to 'RewardType'$"),
    ({"reward_type": None}, TypeError, "^argument 'reward_type': 'NoneType' object cannot be converted"),
    ({"exit_controller": vyr.ExitRules()}, TypeError,
     "^argument 'exit_controller': 'ExitRules' object cannot be converted to 'ExitController'$"),
    ({"initial_capital": "1"}, TypeError, "^argument 'initial_capital': "),
    ({"window_size": -1}, OverflowError, None),
    ({"window_size": 2.0}, TypeError, "^argument 'window_size': "),
    ({"risk": 1.0}, TypeError, r"^RLEnvironment.__new__\(\) got an unexpected keyword argument 'risk'$"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        vyr.RLEnvironment(**kwargs)


def test_constructor_accepts_every_argument_by_position():
    controller = vyr.ExitController(vyr.ExitRules(hold_bars=5))
    env = vyr.RLEnvironment(1000.0, 0.1, 0.5, 3, controller, R.LogReturn, 2.0, 0.01)
    assert env.get_observation() == [1000.0 / 100000.0, 0.0, 0.0]
    assert vyr.RLEnvironment(exit_controller=None).get_observation() == [1.0, 0.0, 0.0]


# Episode


def test_reset_needs_more_bars_than_the_window():
    env = environment(window=3, closes=[1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="^Data length must be greater than window size$"):
        env.reset()
    env.load_data(frame([1.0, 2.0, 3.0, 4.0]))
    observation, info = env.reset()
    assert type(observation) is list and info == {} and type(info) is dict
    assert len(observation) == 5 * 3 + 3
    assert observation[-3:] == [1.0, 0.0, 0.0]
    # The window is bars 0..2 against the close of bar 2.
    assert observation[:5] == [1.0 / 3.0 - 1.0, 2.0 / 3.0 - 1.0, 0.0 / 3.0 - 1.0, 1.0 / 3.0 - 1.0, 0.0]
    # Window + 1 bars: the first step is already past the end.
    assert env.step(1) == ([0.0] * 18, 0.0, True, False, {})


@pytest.mark.parametrize("action, side", [
    (1, "long"), (2, "short"), (0, None), (-1, None), (3, None), (True, "long"), (np.int64(2), "short"),
    (2.0, "long"), (0.2, None), (0.33, None), (-0.34, "short"), (np.float64(0.5), "long"), (float("nan"), None),
    (2**40, "long"), (-(2**40), "short"),
])
def test_actions(action, side):
    env = environment()
    env.reset()
    env.step(action)
    result = env.get_backtest_result()
    assert [t.side for t in result.trades] == ([side] if side else [])


@pytest.mark.parametrize("action", ["1", None, [1], 10**400])
def test_action_of_another_kind_changes_nothing(action):
    env = environment()
    env.reset()
    with pytest.raises(TypeError, match=r"^Action must be an integer \(discrete\) or float \(continuous\)$"):
        env.step(action)
    assert len(env.get_backtest_result().equity_curve) == 1


def test_step_values():
    env = environment(window=1, commission=0.1, slippage=0.5)
    env.reset()
    observation, reward, terminated, truncated, info = env.step(1)
    assert (type(observation), type(reward), type(terminated), truncated) == (list, float, bool, False)
    assert set(info) == {"portfolio_value", "position_size", "pnl", "step_return"}
    after = 100000.0 + CLOSES[2] - CLOSES[1]
    assert info["portfolio_value"] == after
    assert info["position_size"] == 1.0
    assert info["step_return"] == (after - 100000.0) / 100000.0
    assert info["pnl"] == reward == info["step_return"] * 100.0
    assert observation[-3:] == [after / 100000.0, 1.0, 1.0]

    env.step(2)  # long closes for Signal at bar 2 with slippage and fees; short opens there
    trade = env.get_backtest_result().trades[0]
    fill = CLOSES[2] - 0.5
    assert (trade.exit_reason, trade.exit_price) == (vyr.ExitReason.Signal, fill)
    assert trade.pnl == pytest.approx(fill - CLOSES[1] - 0.001 * (CLOSES[1] + fill))
    assert env.get_observation()[-2:] == [-1.0, 1.0]


def test_reward_multiplier_and_calculate_reward():
    env = environment(window=1, reward_type=R.LogReturn, reward_multiplier=2.0)
    env.reset()
    _, reward, _, _, info = env.step(1)
    assert info["pnl"] == reward == 2.0 * env.calculate_reward(info["step_return"])
    assert env.calculate_reward(0.5) == math.log(1.5)
    with pytest.raises(TypeError, match="^argument 'current_return': "):
        env.calculate_reward("x")


@pytest.mark.parametrize("reward_type", [R.CalmarRatio, R.RiskAdjustedReturn])
def test_rewards_that_start_as_the_portfolio_return(reward_type):
    plain, other = environment(window=1), environment(window=1, reward_type=reward_type)
    for env in (plain, other):
        env.reset()
    first = plain.step(1)[1], other.step(1)[1]
    assert first[1] == first[0]  # fewer than two returns: no penalty yet
    second = plain.step(1)[1], other.step(1)[1]
    if reward_type == R.CalmarRatio:
        assert second[1] == second[0]
    else:
        assert second[1] < second[0]


def test_sharpe_reward_reads_the_whole_history():
    env = environment(window=1, reward_type=R.SharpeRatio, risk_free_rate=0.252)
    env.reset()
    returns = []
    for i in range(3):
        _, reward, _, _, info = env.step(1)
        returns.append(info["step_return"])
        if i == 0:
            assert reward == 0.0
        else:
            expected = (np.mean(returns) - 0.252 / 252) / np.std(returns, ddof=1)
            assert reward == pytest.approx(expected, rel=1e-9)
    env.reset()  # the history stays
    _, reward, _, _, info = env.step(2)
    returns.append(info["step_return"])
    assert reward == pytest.approx((np.mean(returns) - 0.001) / np.std(returns, ddof=1), rel=1e-9)


# Divided by the 2^-52 floor, two equal returns of 0.1 gave about 4.5e14, and a flat agent under
# a risk-free rate of 0.0252 about -4.5e11 at every step.
@pytest.mark.parametrize("closes, action, risk_free_rate, step_return", [
    ([100.0, 100.0, 200.0, 310.0], 1, 0.0, 0.1),  # +100 on 1000, then +110 on 1100
    (CLOSES, 0, 0.0252, 0.0),
])
def test_sharpe_of_returns_that_do_not_vary_is_zero(closes, action, risk_free_rate, step_return):
    env = environment(window=1, closes=closes, initial_capital=1000.0, reward_type=R.SharpeRatio,
                      risk_free_rate=risk_free_rate)
    env.reset()
    steps = [env.step(action) for _ in range(len(closes) - 2)]
    assert [info["step_return"] for *_, info in steps] == [step_return] * len(steps)
    assert [reward for _, reward, *_ in steps] == [0.0] * len(steps)


# Equity of 1000 growing by exactly 10 % a step (one unit long from 100): closes 100, 100, then
# 1000 * 1.1^k - 900 (200, 310, 431, 564.1, 710.51, ...), each rounded once. The step returns are
# 0.1 give or take rounding, and the rewards were 0, 0, 0, then about 4.5e14.
STEADY_CLOSES = [100.0, 100.0] + [float(Decimal(1000) * Decimal("1.1") ** k - 900) for k in range(1, 13)]


def sharpe_steps(closes, **kwargs):
    env = environment(window=1, closes=closes, initial_capital=1000.0, reward_type=R.SharpeRatio, **kwargs)
    env.reset()
    return [env.step(1) for _ in range(len(closes) - 2)]


# The same equity growing by exactly 0.1 % a step while it holds a unit worth 90,000: the
# returns spread by about 100 epsilons and the rewards reached 2.7e11.
LEVERED_CLOSES = [90000.0, 90000.0] + [float(89000 + Decimal(1000) * Decimal("1.001") ** k) for k in range(1, 25)]


# rel: how close the returns come to the growth (at leverage their rounding is ~360 times larger).
@pytest.mark.parametrize("closes, growth, rel", [(STEADY_CLOSES, 0.1, 1e-14), (LEVERED_CLOSES, 0.001, 1e-10)])
def test_sharpe_of_returns_that_differ_by_rounding_is_zero(closes, growth, rel):
    steps = sharpe_steps(closes)
    returns = [info["step_return"] for *_, info in steps]
    assert len(set(returns)) > 1 and returns == pytest.approx([growth] * len(steps), rel=rel)
    assert [reward for _, reward, *_ in steps] == [0.0] * len(steps)


def test_sharpe_of_a_small_real_spread_keeps_the_formula():
    # The second return is 0.1 + 1e-9.
    steps = sharpe_steps([100.0, 100.0, 200.0, 310.0 + 1.1e-6, 431.0 + 1.21e-6])
    returns = [info["step_return"] for *_, info in steps]
    assert returns[1] - returns[0] == pytest.approx(1e-9, rel=1e-5)
    rewards = [reward for _, reward, *_ in steps]
    assert rewards[0] == 0.0
    for n in (2, 3):
        expected = np.mean(returns[:n]) / np.std(returns[:n], ddof=1)
        assert rewards[n - 1] == pytest.approx(expected, rel=1e-6)


def test_last_step_and_past_the_end():
    env = environment(window=1)
    env.reset()
    steps = []
    while True:
        steps.append(env.step(1))
        if steps[-1][2]:
            break
    assert len(steps) == len(CLOSES) - 1 - 1
    info = steps[-1][4]
    assert {"total_return", "total_trades", "winning_trades", "losing_trades", "max_drawdown",
            "sharpe_ratio"} <= set(info)
    assert info["total_trades"] == 1.0
    # The open position is valued at the last action bar, the bar before the last.
    result = env.get_backtest_result()
    assert result.trades[0].exit_price == CLOSES[-1]
    expected_win = 1.0 if CLOSES[-2] > CLOSES[1] else 0.0
    assert info["winning_trades"] == expected_win
    points = len(result.equity_curve)
    assert env.step("not looked at") == ([0.0] * 8, 0.0, True, False, {})
    assert len(env.get_backtest_result().equity_curve) == points


def test_exit_controller_is_a_copy_and_closes_before_the_action():
    controller = vyr.ExitController(vyr.ExitRules(hold_bars=3))
    env = environment(window=1, exit_controller=controller)
    controller.update_rules(vyr.ExitRules())
    env.reset()
    for _ in range(4):
        env.step(1)
    trades = env.get_backtest_result().trades
    assert trades[0].exit_reason == vyr.ExitReason.MaxBarsReached
    assert trades[0].exit_price == CLOSES[4]
    assert trades[1].entry_price == CLOSES[4]  # reopened at the same bar's close


def test_backtest_result_mid_episode():
    env = environment(window=1)
    assert env.get_backtest_result().trades == []
    env.reset()
    env.step(2)
    first, again = env.get_backtest_result(), env.get_backtest_result()
    assert len(first.trades) == len(again.trades) == 1
    trade = first.trades[0]
    assert (trade.side, trade.exit_price, trade.exit_reason) == ("short", CLOSES[2], vyr.ExitReason.Signal)
    assert trade.returns == (CLOSES[1] - CLOSES[2]) / CLOSES[1]


def test_observations_without_reset():
    env = environment(window=2)
    assert len(env.get_observation()) == 3
    assert len(env.step(1)[0]) == 3
    assert len(env.step(1)[0]) == 13


def test_graph_observation():
    env = environment(window=3)
    graph = env.get_graph_observation()
    assert list(graph) == ["x", "edge_index", "node_types"]
    # No window yet: the portfolio node alone and no edge (written for the window, five edges
    # would name nodes 0 to 3).
    assert graph == {"x": [[1.0, 0.0, 0.0, 0.0, 0.0]], "edge_index": [], "node_types": [1]}
    env.reset()
    env.step(2)
    graph = env.get_graph_observation()
    p = CLOSES[3]
    assert graph["x"][0] == [CLOSES[1] / p - 1, (CLOSES[1] + 1) / p - 1, (CLOSES[1] - 1) / p - 1,
                             CLOSES[1] / p - 1, math.log(2.0)]
    capital = 100000.0 + CLOSES[3] - CLOSES[4]
    assert graph["x"][3] == [capital / 100000.0, 1.0, -1.0, 1.0, 0.0]
    assert graph["node_types"] == [0, 0, 0, 1]
    assert all(type(v) is int for edge in graph["edge_index"] for v in edge)


def test_load_data_errors_pass_through_and_keep_the_bars():
    env = environment(window=1)
    with pytest.raises(KeyError):
        env.load_data(frame(CLOSES).drop(columns=["close"]))
    env.reset()
    assert len(env.get_observation()) == 8


class Reentrant:
    """Calls back into the environment from Python code that runs inside one of its calls."""

    def __init__(self, env, method):
        self.env, self.method, self.error = env, method, None

    def call(self):
        try:
            getattr(self.env, self.method)()
        except RuntimeError as error:
            self.error = str(error)


class Table(Reentrant):
    def __init__(self, env, method):
        super().__init__(env, method)
        self.frame = frame(CLOSES)

    def __len__(self):
        self.call()
        return len(self.frame)

    def __getitem__(self, name):
        return self.frame[name]


class Action(Reentrant):
    def __index__(self):
        self.call()
        return 1


@pytest.mark.parametrize("method, message", [("get_observation", "Already mutably borrowed"),
                                             ("reset", "Already borrowed")])
def test_callbacks_into_the_busy_environment(method, message):
    env = vyr.RLEnvironment(window_size=1)
    table = Table(env, method)
    env.load_data(table)
    assert table.error == message
    env.reset()
    action = Action(env, method)
    env.step(action)
    assert action.error == message
    assert env.get_backtest_result().trades[0].side == "long"

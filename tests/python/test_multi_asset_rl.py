"""MultiAssetRLEnvironment as Python sees it."""

from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import vyr

R = vyr.RewardType
A = [100.0, 101.0, 103.0, 102.0, 106.0, 104.0]
B = [50.0, 49.0, 48.0, 50.0, 47.0, 49.0, 51.0]


def frame(closes):
    closes = np.asarray(closes, dtype=np.float64)
    n = len(closes)
    return pd.DataFrame({"timestamp": np.arange(n, dtype=np.int64) * 60_000, "open": closes,
                         "high": closes + 1.0, "low": closes - 1.0, "close": closes,
                         "volume": np.arange(n, dtype=np.float64)})


def environment(symbols=("A", "B"), window=1, **kwargs):
    env = vyr.MultiAssetRLEnvironment(list(symbols), window_size=window, **kwargs)
    env.load_data("A", frame(A))
    env.load_data("B", frame(B))
    return env


def test_class_surface():
    cls = vyr.MultiAssetRLEnvironment
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == ("(symbols, initial_capital=100000.0, commission=0.0, slippage=0.0, "
                                      "window_size=20, reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)")
    methods = ["load_data", "reset", "step", "calculate_reward", "get_observation", "get_graph_observation"]
    assert [name for name in vars(cls) if name in methods] == methods
    assert not hasattr(cls, "get_backtest_result")
    assert cls.load_data.__text_signature__ == "($self, symbol, data)"


@pytest.mark.parametrize("args, kwargs, message", [
    (("AB",), {}, "^argument 'symbols': "),
    ((5,), {}, "^argument 'symbols': 'int' object cannot be converted to 'Sequence'$"),
    ((["A", 1],), {}, "^argument 'symbols': "),
    ((), {}, r"^MultiAssetRLEnvironment.__new__\(\) missing 1 required positional argument: 'symbols'$"),
    ((["A"],), {"reward_type": 0}, "^argument 'reward_type': 'int' object cannot be converted to 'RewardType'$"),
])
def test_constructor_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        vyr.MultiAssetRLEnvironment(*args, **kwargs)


def test_symbols_from_any_sequence_of_texts():
    env = vyr.MultiAssetRLEnvironment(("A", np.str_("B")), 200000.0, 0.0, 0.0, 1, R.LogReturn, 1.0, 0.05)
    assert env.get_observation() == [2.0, 0.0]
    with pytest.raises(TypeError, match="^argument 'symbol': "):
        env.load_data(1, frame(A))


def test_reset_checks_symbols_in_order():
    env = vyr.MultiAssetRLEnvironment(["A", "B"], window_size=3)
    env.load_data("B", frame(B))
    with pytest.raises(ValueError, match="^Missing data for symbol: A$"):
        env.reset()
    for bars in (3, 4):  # with window + 1 bars the episode would end before its first step
        env.load_data("A", frame(A[:bars]))
        with pytest.raises(ValueError, match="^Data for A is too short$"):
            env.reset()
    env.load_data("A", frame(A[:5]))
    env.reset()
    assert env.step([1.0, 0.0])[2] is True
    env.load_data("A", frame(A))
    observation, info = env.reset()
    assert info == {} and type(observation) is list
    assert len(observation) == 32
    assert observation[-2:] == [1.0, 0.0]


def test_step_values():
    env = environment()
    env.reset()
    with pytest.raises(ValueError, match="^Number of actions must match number of symbols$"):
        env.step([0.5])
    observation, reward, terminated, truncated, info = env.step([0.5, -0.5])
    assert (type(observation), type(reward), terminated, truncated) == (list, float, False, False)
    value = 100000.0 + (A[2] - A[1]) + (B[1] - B[2])
    assert info == {"portfolio_value": value}
    assert reward == (value - 100000.0) / 100000.0 * 100.0
    assert env.calculate_reward(0.01) == 1.0


@pytest.mark.parametrize("actions, error", [("ab", TypeError), (5, TypeError), ([0.5, "x"], TypeError),
                                            ([0.5, None], TypeError)])
def test_actions_of_another_kind(actions, error):
    env = environment()
    env.reset()
    with pytest.raises(error, match="^argument 'actions': "):
        env.step(actions)


def test_closed_trades_and_duplicates():
    env = environment(symbols=["A"], commission=0.1)
    env.reset()
    env.step([1.0])
    _, _, _, _, info = env.step([0.0])
    entry, fill = A[1], A[2]
    pnl = fill - entry - 0.001 * (entry + fill)
    assert info["portfolio_value"] == pytest.approx(100000.0 + pnl)

    twice = environment(symbols=["A", "A"])
    twice.reset()
    _, _, _, _, info = twice.step([1.0, -1.0])  # the long closes at once, the short stays
    gain = A[1] - A[2]
    assert info["portfolio_value"] == 100000.0 + 2 * gain
    assert twice.get_graph_observation()["x"][-1] == [(100000.0 + gain) / 100000.0, 0.0, 0.0, 0.0, 0.0]


def test_rewards_and_history():
    rewards = []
    for reward_type in (R.PortfolioReturn, R.CalmarRatio, R.RiskAdjustedReturn):
        env = environment(reward_type=reward_type)
        env.reset()
        rewards.append([env.step(a)[1] for a in ([1, -1], [1, 1], [-1, 0])])
    assert rewards[0] == rewards[1] == rewards[2]

    env = environment(reward_type=R.SharpeRatio)
    for _ in range(2):
        env.reset()
        assert env.step([1, -1])[1] == 0.0  # the history starts again with every episode
        assert env.step([1, -1])[1] != 0.0


def test_sharpe_of_returns_that_do_not_vary_is_zero():
    # Two equal returns of 0.1: divided by the 2^-52 floor they gave about 4.5e14.
    env = vyr.MultiAssetRLEnvironment(["A"], initial_capital=1000.0, window_size=1, reward_type=R.SharpeRatio)
    env.load_data("A", frame([100.0, 100.0, 200.0, 310.0]))
    env.reset()
    steps = [env.step([1.0]) for _ in range(2)]
    assert [info["portfolio_value"] for *_, info in steps] == [1100.0, 1210.0]
    assert [reward for _, reward, *_ in steps] == [0.0, 0.0]


def test_sharpe_of_returns_that_differ_by_rounding_is_zero():
    # Equity growing by exactly 10 % a step: returns of 0.1 give or take rounding gave 0, 0, 0,
    # then about 4.5e14; a spread of 1e-9 keeps the formula.
    steady = [100.0, 100.0] + [float(Decimal(1000) * Decimal("1.1") ** k - 900) for k in range(1, 13)]
    spread = [100.0, 100.0, 200.0, 310.0 + 1.1e-6]
    outcomes = []
    for closes in (steady, spread):
        env = vyr.MultiAssetRLEnvironment(["A"], initial_capital=1000.0, window_size=1, reward_type=R.SharpeRatio)
        env.load_data("A", frame(closes))
        env.reset()
        steps = [env.step([1.0]) for _ in range(len(closes) - 2)]
        values = np.array([1000.0] + [info["portfolio_value"] for *_, info in steps])
        outcomes.append((list(np.diff(values) / values[:-1]), [reward for _, reward, *_ in steps]))
    (returns, rewards), (spread_returns, spread_rewards) = outcomes
    assert len(set(returns)) > 1
    assert rewards == [0.0] * len(rewards)
    assert spread_rewards[0] == 0.0
    assert spread_returns[1] - spread_returns[0] == pytest.approx(1e-9, rel=1e-5)
    expected = np.mean(spread_returns) / np.std(spread_returns, ddof=1)
    assert spread_rewards[1] == pytest.approx(expected, rel=1e-6)


def walk(n, start, seed):
    rng = np.random.default_rng(seed)
    return list(start * np.exp(np.cumsum(rng.normal(0.0, 0.02, n))))


# 37 bars of one walk beside 90 of another, at other prices than A and B.
FIRST, SECOND = walk(37, 250.0, 1), walk(90, 12.0, 2)
ACTIONS = [[1, -1], [-1, 1], [0, 1], [1, 0]]


def episode(first, second, window, actions, **kwargs):
    """Steps from reset to the end, then once more: the observations, rewards and infos, and that last error."""
    env = vyr.MultiAssetRLEnvironment(["F", "S"], window_size=window, **kwargs)
    env.load_data("F", frame(first))
    env.load_data("S", frame(second))
    observations, rewards, infos = [env.reset()[0]], [], []
    terminated = False
    while not terminated:
        observation, reward, terminated, _, info = env.step(actions[len(rewards) % len(actions)])
        observations.append(observation)
        rewards.append(reward)
        infos.append(info)
    with pytest.raises(ValueError) as ended:
        env.step([0, 0])
    return observations, rewards, infos, str(ended.value)


@pytest.mark.parametrize("first, second, window", [(A, B, 1), (FIRST, SECOND, 4)])
def test_a_shorter_first_table_ends_the_episode_and_the_others_later_bars_are_never_read(first, second, window):
    n = len(first)
    changed = second[:n] + [price * 10.0 for price in second[n:]]
    runs = [episode(first, later, window, ACTIONS, commission=0.1) for later in (second, second[:n], changed)]
    assert runs[0] == runs[1] == runs[2]
    _, rewards, _, ended = runs[0]
    assert len(rewards) == n - window - 1
    assert ended == "The episode has ended: call reset() to start a new one"


@pytest.mark.parametrize("first, second, window, capital", [(A, B, 1, 100_000.0), (FIRST, SECOND, 3, 250_000.0)])
def test_the_observation_shows_neither_positions_nor_equity(first, second, window, capital):
    flat = episode(first, second, window, [[0, 0]], initial_capital=capital)
    trading = episode(first, second, window, ACTIONS, initial_capital=capital)
    assert flat[0] == trading[0]
    for observation in trading[0]:
        assert len(observation) == 5 * window * 2 + 2
        assert observation[-2:] == [capital / 100_000.0, 0.0]
    assert {info["portfolio_value"] for info in flat[2]} == {capital}
    assert len({info["portfolio_value"] for info in trading[2]}) > 2


def test_graph_observation():
    env = environment(window=2)
    # Before the reset there is no window: the portfolio node alone and no edge (written for
    # full windows, six edges would name nodes 0 to 4).
    assert env.get_graph_observation() == {"x": [[1.0, 0.0, 0.0, 0.0, 0.0]], "edge_index": [], "node_types": [1]}
    env.reset()
    graph = env.get_graph_observation()
    assert list(graph) == ["x", "edge_index", "node_types"]
    assert len(graph["x"]) == 5 and graph["node_types"] == [0, 0, 0, 0, 1]
    assert graph["x"][2][3] == B[0] / B[1] - 1.0
    assert graph["edge_index"] == [[0, 1], [2, 3], [0, 4], [1, 4], [2, 4], [3, 4]]
    assert graph["x"][4] == [1.0, 0.0, 0.0, 0.0, 0.0]


class Action:
    """A number whose conversion calls back into the environment."""

    def __init__(self, env, method):
        self.env, self.method, self.error = env, method, None

    def __float__(self):
        try:
            getattr(self.env, self.method)()
        except RuntimeError as error:
            self.error = str(error)
        return 0.5


@pytest.mark.parametrize("method, message", [("get_observation", "Already mutably borrowed"),
                                             ("reset", "Already borrowed")])
def test_callbacks_into_the_busy_environment(method, message):
    env = environment()
    env.reset()
    action = Action(env, method)
    _, _, _, _, info = env.step([action, 0.0])
    assert action.error == message
    assert info["portfolio_value"] == 100000.0 + A[2] - A[1]  # the action still counted as long

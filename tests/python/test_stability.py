import math

import numpy as np
import pytest

import vyr

EQUITY_KEYS = {5, 25, 50, 75, 95}
DRAWDOWN_KEYS = {5, 50, 95}


def make_trades(pnls):
    return [vyr.TradeResult(i, i + 1, 100.0, 100.0, "long", pnl, 0.0, vyr.ExitReason.Signal, 1.0, 1.0, 0.0)
            for i, pnl in enumerate(pnls)]


def simulate(pnls, capital, iterations):
    return vyr.MonteCarloEngine().run_simulation(make_trades(pnls), capital, iterations)


# --- class surface -----------------------------------------------------------

@pytest.mark.parametrize("name, signature, doc", [
    ("MonteCarloEngine", "()", ""),
    ("WalkForwardAnalyzer", "()", ""),
    ("SensitivityEngine", "()", ""),
    ("MonteCarloResult", None, None),
    ("WfaWindow", None, None),
    ("SensitivityResult", None, None),
])
def test_class_documentation_and_signature(name, signature, doc):
    cls = getattr(vyr, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
    if signature is None:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()
    else:
        with pytest.raises(TypeError, match=rf"^{name}\.__new__\(\) takes 0 positional arguments but 1 was given$"):
            cls(1)


@pytest.mark.parametrize("cls, method, signature, doc", [
    ("MonteCarloEngine", "run_simulation", "($self, trades, initial_capital, iterations)",
     "Run Monte Carlo simulation by shuffling trades with replacement"),
    ("SensitivityEngine", "analyze_importance", "($self, base_performance, variations)",
     "Calculate parameter importance base on performance variance\n"
     "variations: Map of ParamName -> List of Sharpe Ratios/Returns for that param's variations"),
    ("WalkForwardAnalyzer", "get_windows", "($self, total_len, train_size, test_size, step_size, anchored)",
     "Generate indices for walk-forward analysis windows"),
    ("WalkForwardAnalyzer", "calculate_wfe", "($self, is_return, oos_return)",
     "Calculate Walk-Forward Efficiency (WFE)\n"
     "WFE = (Annualized Return Out-of-Sample) / (Annualized Return In-Sample)"),
])
def test_method_documentation(cls, method, signature, doc):
    function = getattr(getattr(vyr, cls), method)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_engines_and_results_have_no_attributes_to_set():
    result = simulate([1.0], 10.0, 2)
    window = vyr.WalkForwardAnalyzer().get_windows(10, 5, 5, 1, False)[0]
    sensitivity = vyr.SensitivityEngine().analyze_importance(0.0, {"a": [1.0]})
    for obj, name in [(result, "iterations"), (result, "risk_of_ruin"), (window, "train_start"),
                      (sensitivity, "importance_scores")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, getattr(obj, name))
    with pytest.raises(AttributeError):
        vyr.MonteCarloEngine().iterations = 1


# --- Monte Carlo ---------------------------------------------------------------

def test_simulation_shapes_and_invariants_hold_for_any_draw():
    pnls = [25.0, -40.0, 10.0, -5.0, 60.0, -80.0]
    capital, iterations = 100.0, 300
    result = simulate(pnls, capital, iterations)
    assert result.iterations == iterations
    curves = result.equity_percentiles
    assert set(curves) == EQUITY_KEYS
    assert set(result.max_drawdown_percentiles) == DRAWDOWN_KEYS
    for curve in curves.values():
        assert len(curve) == len(pnls) + 1
        assert curve[0] == capital
        for step, value in enumerate(curve):
            # s draws of the same pnl bound every path's value at step s.
            assert capital + step * min(pnls) <= value <= capital + step * max(pnls)
    ordered = sorted(curves)
    for step in range(len(pnls) + 1):
        values = [curves[p][step] for p in ordered]
        assert values == sorted(values)
    drawdowns = [result.max_drawdown_percentiles[p] for p in sorted(DRAWDOWN_KEYS)]
    assert drawdowns == sorted(drawdowns) and drawdowns[0] >= 0.0
    assert 0.0 <= result.risk_of_ruin <= 1.0
    assert result.risk_of_ruin == round(result.risk_of_ruin * iterations) / iterations


@pytest.mark.parametrize("capital, pnl, count", [
    (100.0, -30.0, 5),   # dips below zero twice over, counted once
    (10.0, -5.0, 3),     # touches exactly zero
    (100.0, 10.0, 4),    # never draws down
    (-10.0, 5.0, 4),     # starts below zero: drawdown stays zero while the peak is not positive
])
def test_identical_trades_give_one_known_path(capital, pnl, count):
    path, peak, drawdown, ruined = [capital], capital, 0.0, False
    for _ in range(count):
        path.append(path[-1] + pnl)
        peak = max(peak, path[-1])
        if peak > 0:
            drawdown = max(drawdown, (peak - path[-1]) / peak)
        ruined = ruined or path[-1] <= 0
    result = simulate([pnl] * count, capital, 7)
    assert result.equity_percentiles == {p: path for p in EQUITY_KEYS}
    assert result.max_drawdown_percentiles == pytest.approx({p: drawdown for p in DRAWDOWN_KEYS})
    assert result.risk_of_ruin == (1.0 if ruined else 0.0)


def test_no_trades_and_single_iteration():
    empty = vyr.MonteCarloEngine().run_simulation([], 250.0, 4)
    assert empty.equity_percentiles == {p: [250.0] for p in EQUITY_KEYS}
    assert empty.max_drawdown_percentiles == {p: 0.0 for p in DRAWDOWN_KEYS}
    assert empty.risk_of_ruin == 0.0

    one = simulate([3.0, -9.0, 4.0, -1.0], 10.0, 1)
    curves = list(one.equity_percentiles.values())
    assert all(curve == curves[0] for curve in curves)
    assert len(set(one.max_drawdown_percentiles.values())) == 1
    assert one.risk_of_ruin in (0.0, 1.0)


def test_nan_pnl_never_counts_as_ruin_or_drawdown():
    result = simulate([math.nan, 1.0], 5.0, 50)
    assert all(curve[0] == 5.0 for curve in result.equity_percentiles.values())
    assert result.max_drawdown_percentiles == {p: 0.0 for p in DRAWDOWN_KEYS}
    assert result.risk_of_ruin == 0.0


def test_attribute_reads_are_fresh_copies():
    result = simulate([1.0, -2.0], 10.0, 3)
    curves = result.equity_percentiles
    curves[5].append(0.0)
    curves[999] = []
    assert result.equity_percentiles is not curves
    assert len(result.equity_percentiles[5]) == 3 and 999 not in result.equity_percentiles
    drawdowns = result.max_drawdown_percentiles
    drawdowns.clear()
    assert set(result.max_drawdown_percentiles) == DRAWDOWN_KEYS


def test_trades_are_copied_from_any_sequence_in_order():
    engine = vyr.MonteCarloEngine()
    trades = make_trades([2.0, 2.0])
    for sequence in (trades, tuple(trades)):
        result = engine.run_simulation(trades=sequence, initial_capital=1, iterations=2)
        assert result.equity_percentiles[50] == [1.0, 3.0, 5.0]


@pytest.mark.parametrize("args, error, message", [
    (("abc", 1.0, 1), TypeError, r"^argument 'trades': "),
    ((5, 1.0, 1), TypeError, r"^argument 'trades': 'int' object cannot be converted to 'Sequence'$"),
    (({"a": 1}, 1.0, 1), TypeError, r"^argument 'trades': 'dict' object cannot be converted to 'Sequence'$"),
    (([None], 1.0, 1), TypeError, r"^argument 'trades': 'NoneType' object cannot be converted to 'TradeResult'$"),
    (("third", 1.0, 1), TypeError, r"^argument 'trades': 'dict' object cannot be converted to 'TradeResult'$"),
    (([], "1", 1), TypeError, r"^argument 'initial_capital': "),
    (([], None, 1), TypeError, r"^argument 'initial_capital': "),
    (([], 1.0, 1.5), TypeError, r"^argument 'iterations': "),
    (([], 1.0, -1), OverflowError, r"^(?!argument)"),
    (([], 1.0, 2**64), OverflowError, r"^(?!argument)"),
    (([], 1.0, 0), ValueError, r"^iterations must be at least 1$"),
])
def test_run_simulation_refuses_bad_arguments(args, error, message):
    if args[0] == "third":
        args = (make_trades([1.0, 2.0]) + [{"pnl": 1.0}], *args[1:])
    with pytest.raises(error, match=message):
        vyr.MonteCarloEngine().run_simulation(*args)


def test_run_simulation_argument_list_messages():
    engine = vyr.MonteCarloEngine()
    with pytest.raises(TypeError, match=r"^MonteCarloEngine\.run_simulation\(\) missing 1 required positional "
                                        r"argument: 'iterations'$"):
        engine.run_simulation([], 1.0)
    with pytest.raises(TypeError, match=r"^MonteCarloEngine\.run_simulation\(\) got an unexpected keyword "
                                        r"argument 'seed'$"):
        engine.run_simulation([], 1.0, 1, seed=3)


# --- sensitivity -------------------------------------------------------------------

def test_importance_is_share_of_mean_absolute_deviation():
    base = 0.8
    variations = {"window": [1.2, 0.4, 0.8], "threshold": (0.0,), "unused": [], "flat": np.array([0.8, 0.8])}
    result = vyr.SensitivityEngine().analyze_importance(base, variations)
    expected = {name: (sum(abs(v - base) for v in values) / len(values) if len(values) else 0.0)
                for name, values in variations.items()}
    assert result.performance_variance == pytest.approx(expected)
    total = sum(expected.values())
    assert result.importance_scores == pytest.approx({n: v / total * 100 for n, v in expected.items()})
    assert sum(result.importance_scores.values()) == pytest.approx(100.0)


@pytest.mark.parametrize("variations, variance, scores", [
    ({}, {}, {}),
    ({"a": []}, {"a": 0.0}, {"a": 0.0}),
    ({"a": [2]}, {"a": 1.0}, {"a": 100.0}),
    ({"a": [1.0, 1.0], "b": []}, {"a": 0.0, "b": 0.0}, {"a": 0.0, "b": 0.0}),
])
def test_importance_edge_cases(variations, variance, scores):
    result = vyr.SensitivityEngine().analyze_importance(base_performance=1, variations=variations)
    assert result.performance_variance == variance
    assert result.importance_scores == scores


def test_nan_variance_scores_every_name_zero():
    result = vyr.SensitivityEngine().analyze_importance(0.0, {"a": [math.nan], "b": [1.0]})
    assert math.isnan(result.performance_variance["a"])
    assert result.importance_scores == {"a": 0.0, "b": 0.0}


@pytest.mark.parametrize("variations", [
    [("a", [1.0])],
    {"a": "123"},
    {"a": 1.0},
    {"a": [1.0, "x"]},
    {"a": [None]},
    {1: [1.0]},
    None,
])
def test_variations_refused(variations):
    with pytest.raises(TypeError, match=r"^argument 'variations': "):
        vyr.SensitivityEngine().analyze_importance(0.0, variations)


def test_base_performance_refused_and_overflow_passes():
    engine = vyr.SensitivityEngine()
    with pytest.raises(TypeError, match=r"^argument 'base_performance': "):
        engine.analyze_importance("0", {})
    with pytest.raises(OverflowError):
        engine.analyze_importance(0.0, {"a": [10**400]})


def test_value_conversion_may_reenter_the_engine_and_change_the_dict():
    engine = vyr.SensitivityEngine()
    variations = {"a": None, "b": [3.0]}

    class Reentrant:
        def __float__(self):
            nested = engine.analyze_importance(0.0, {"x": [1.0]})
            variations.clear()
            return nested.performance_variance["x"]

    variations["a"] = [Reentrant()]
    result = engine.analyze_importance(0.0, variations)
    assert result.performance_variance == {"a": 1.0, "b": 3.0}


# --- walk-forward -------------------------------------------------------------------

def as_tuples(windows):
    return [(w.train_start, w.train_end, w.test_start, w.test_end) for w in windows]


@pytest.mark.parametrize("anchored, expected", [
    (False, [(0, 60, 60, 80), (10, 70, 70, 90), (20, 80, 80, 100)]),
    (True, [(0, 60, 60, 80), (0, 70, 70, 90), (0, 80, 80, 100)]),
])
def test_windows_of_both_layouts(anchored, expected):
    analyzer = vyr.WalkForwardAnalyzer()
    windows = analyzer.get_windows(100, 60, 20, 10, anchored)
    assert all(type(w) is vyr.WfaWindow for w in windows)
    assert as_tuples(windows) == expected
    assert analyzer.get_windows(79, 60, 20, 10, anchored) == []


@pytest.mark.parametrize("total, train, test, step", [
    (100, 30, 10, 7), (57, 5, 12, 1), (40, 0, 10, 10), (40, 10, 0, 3), (5, 5, 0, 2),
])
def test_window_invariants(total, train, test, step):
    analyzer = vyr.WalkForwardAnalyzer()
    for anchored in (False, True):
        windows = as_tuples(analyzer.get_windows(total, train, test, step, np.bool_(anchored)))
        splits = [w[1] for w in windows]
        assert splits == list(range(train, total - test + 1, step))
        for train_start, train_end, test_start, test_end in windows:
            assert test_start == train_end and test_end == test_start + test <= total
            assert train_start == (0 if anchored else train_end - train)


def test_zero_step_is_refused_only_where_windows_would_be_made():
    analyzer = vyr.WalkForwardAnalyzer()
    with pytest.raises(ValueError, match="^step_size must be at least 1$"):
        analyzer.get_windows(100, 60, 20, 0, False)
    assert analyzer.get_windows(79, 60, 20, 0, True) == []
    assert analyzer.get_windows(2**64 - 1, 2**64 - 1, 1, 0, False) == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"anchored": 1}, TypeError, r"^argument 'anchored': "),
    ({"anchored": None}, TypeError, r"^argument 'anchored': "),
    ({"total_len": -1}, OverflowError, r"^(?!argument)"),
    ({"step_size": 2.0}, TypeError, r"^argument 'step_size': "),
    ({"train_size": "60"}, TypeError, r"^argument 'train_size': "),
    ({"test_size": 2**64}, OverflowError, r"^(?!argument)"),
])
def test_get_windows_refuses_bad_arguments(kwargs, error, message):
    arguments = {"total_len": 100, "train_size": 60, "test_size": 20, "step_size": 10, "anchored": False, **kwargs}
    with pytest.raises(error, match=message):
        vyr.WalkForwardAnalyzer().get_windows(**arguments)


@pytest.mark.parametrize("is_return, oos_return", [(0.2, 0.1), (-0.5, 0.25), (3, -1), (1e-300, 1.0)])
def test_efficiency_is_plain_ratio(is_return, oos_return):
    assert vyr.WalkForwardAnalyzer().calculate_wfe(is_return, oos_return) == oos_return / is_return


def test_efficiency_special_values():
    analyzer = vyr.WalkForwardAnalyzer()
    assert analyzer.calculate_wfe(0.2, 0.1) == pytest.approx(0.5)
    for oos in (5.0, -1.0, math.inf, math.nan):
        assert analyzer.calculate_wfe(0.0, oos) == 0.0
        assert analyzer.calculate_wfe(-0.0, oos_return=oos) == 0.0
    assert math.isnan(analyzer.calculate_wfe(math.nan, 1.0))
    with pytest.raises(TypeError, match=r"^argument 'oos_return': "):
        analyzer.calculate_wfe(1.0, None)
    with pytest.raises(TypeError, match=r"^WalkForwardAnalyzer\.calculate_wfe\(\) missing 2 required positional "
                                        r"arguments: 'is_return' and 'oos_return'$"):
        analyzer.calculate_wfe()

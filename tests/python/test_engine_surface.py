"""TradingEngine as Python sees it: arguments, borrows, copies and state between runs."""

import numpy as np
import pandas as pd
import pytest

import vyr


def frame(n=8, signal=1):
    ts = np.arange(n, dtype=np.int64) * 86_400
    close = 100.0 + np.arange(n, dtype=np.float64)
    return pd.DataFrame({"timestamp": ts, "open": close, "high": close + 0.5, "low": close - 0.5, "close": close,
                         "volume": np.ones(n), "signal": np.full(n, signal, dtype=np.int64)})


class Calls:
    """A strategy that calls back into the engine running it."""

    def __init__(self, engine, method):
        self.engine, self.method, self.error = engine, method, None

    def generate_signals(self, df):
        try:
            getattr(self.engine, self.method)()
        except RuntimeError as error:
            self.error = str(error)
        return pd.Series(np.ones(len(df), dtype=np.int64))


@pytest.mark.parametrize("method, message", [
    ("has_exit_controller", "Already mutably borrowed"),
    ("generate_result", "Already mutably borrowed"),
    ("get_exit_statistics", "Already mutably borrowed"),
    ("reset", "Already borrowed"),
    ("remove_exit_controller", "Already borrowed"),
])
def test_strategy_reentering_the_running_engine(method, message):
    engine = vyr.TradingEngine()
    strategy = Calls(engine, method)
    engine.execute_backtest(strategy, frame())
    assert strategy.error == message
    assert engine.has_exit_controller() is False  # free again after the run


def test_constructor_arguments():
    assert vyr.TradingEngine(exit_controller=None).has_exit_controller() is False
    assert vyr.TradingEngine(enable_dynamic_tp_sl=np.bool_(False)).generate_result().initial_capital == 100000.0
    with pytest.raises(TypeError, match="^argument 'enable_dynamic_tp_sl': "):
        vyr.TradingEngine(enable_dynamic_tp_sl=1)
    with pytest.raises(TypeError, match="^argument 'initial_capital': "):
        vyr.TradingEngine("100")
    with pytest.raises(TypeError, match=r"^argument 'exit_controller': 'ExitRules' object cannot be converted"):
        vyr.TradingEngine(exit_controller=vyr.ExitRules())
    engine = vyr.TradingEngine()
    with pytest.raises(TypeError, match="^argument 'exit_controller': 'NoneType' object cannot be converted to 'ExitController'$"):
        engine.set_exit_controller(None)
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given$"):
        engine.run_with_signals(frame(), "signal", 1)


def test_controller_is_copied_into_the_engine():
    rules = vyr.ExitRules(hold_bars=1)
    controller = vyr.ExitController(rules)
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    engine.set_exit_controller(controller)
    controller.update_rules(vyr.ExitRules())
    result = engine.run_with_signals(frame())
    assert engine.has_exit_controller()
    assert engine.get_exit_statistics().max_bars_exits > 0
    assert result.trades[0].exit_reason == vyr.ExitReason.MaxBarsReached
    engine.remove_exit_controller()
    assert not engine.has_exit_controller()
    engine.reset_exit_statistics()
    assert engine.get_exit_statistics().total_exits == 0


def test_state_between_runs():
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    result = engine.run_with_signals(frame())
    again = engine.generate_result()
    assert again.trades[0].pnl == result.trades[0].pnl and again.equity_curve == result.equity_curve
    engine.reset()
    empty = engine.generate_result()
    assert (empty.trades, empty.equity_curve, empty.final_capital) == ([], [100000.0], 100000.0)


def test_failed_run_leaves_the_engine_reset():
    engine = vyr.TradingEngine(exit_controller=vyr.ExitController(vyr.ExitRules(hold_bars=1)))
    engine.run_with_signals(frame())
    assert engine.get_exit_statistics().total_exits > 0
    with pytest.raises(KeyError):
        engine.run_with_signals(frame().drop(columns=["close"]))
    assert engine.get_exit_statistics().total_exits == 0
    assert engine.generate_result().trades == []


def test_result_reads_are_independent_copies():
    result = vyr.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(frame(signal=1))
    trades = result.trades
    assert trades is not result.trades and trades[0] is not result.trades[0]
    trades.append(1)
    assert len(result.trades) == 1
    curve = result.equity_curve
    curve.append(0.0)
    assert len(result.equity_curve) == len(curve) - 1
    metrics = result.metrics
    metrics["added"] = 1.0
    assert "added" not in result.metrics
    assert list(result.metrics) == list(result.metrics)
    assert result.trades[0].exit_reason == vyr.ExitReason.EndOfData


def test_returned_only_classes():
    result = vyr.TradingEngine().run_with_signals(frame())
    point, day = result.drawdown_series[0], result.daily_returns[0]
    # The registered DrawdownPoint, once it exists, is a different class of the same name.
    assert getattr(vyr, "DrawdownPoint", None) is not type(point)
    for obj, name, attributes in [(point, "DrawdownPoint", {"timestamp", "drawdown"}),
                                  (day, "DailyReturn", {"date", "return_pct"})]:
        cls = type(obj)
        assert cls.__module__ == "builtins" and cls.__qualname__ == name
        assert {a for a in dir(cls) if not a.startswith("_")} == attributes
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_empty_lists_build_no_objects():
    result = vyr.TradingEngine().run_with_signals(frame(0))
    assert result.drawdown_series == [] and result.daily_returns == [] and result.equity_curve_timestamps == []


def test_engine_class_texts():
    assert vyr.TradingEngine.__doc__.splitlines()[1] == (
        "This struct wraps the base engine and provides Python-compatible methods")
    assert vyr.TradingEngine.__text_signature__ == (
        "(initial_capital=100000.0, commission=0.0, slippage=0.0, contract_size=1.0, enable_dynamic_tp_sl=True, "
        "exit_controller=None)")
    assert vyr.TradingEngine.run_with_signals.__text_signature__ == '($self, data, signal_column="signal")'
    assert vyr.TradingEngine.reset.__doc__ == "Reset engine state"
    assert vyr.TradingEngine.get_exit_statistics.__doc__ == "Получает статистику выходов"

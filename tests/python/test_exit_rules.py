import numpy as np
import pytest

import vyr

FIELDS = ["hold_bars", "exit_at_night", "max_hold_minutes", "night_start_hour", "night_end_hour",
          "max_drawdown_percent", "min_profit_percent", "custom_rules"]


def test_new_rules_read_default_night_window_and_nothing_else():
    rules = vyr.ExitRules()
    values = {name: getattr(rules, name) for name in FIELDS}
    assert values == {**dict.fromkeys(FIELDS), "night_start_hour": 22, "night_end_hour": 6}
    assert vyr.ExitRules(night_start_hour=None, night_end_hour=None).night_end_hour == 6
    rules.night_start_hour = None
    assert rules.night_start_hour is None


def test_constructor_converts_every_field():
    rules = vyr.ExitRules(3, True, 60, 1, 5, 2.5, 1, {"k": 1})
    assert [getattr(rules, n) for n in FIELDS] == [3, True, 60, 1, 5, 2.5, 1.0, {"k": 1.0}]
    assert type(rules.min_profit_percent) is float


@pytest.mark.parametrize("name, value, error, prefixed", [
    ("night_start_hour", -1, OverflowError, False),
    ("night_start_hour", 2**32, OverflowError, False),
    ("hold_bars", -1, OverflowError, False),
    ("hold_bars", 2.0, TypeError, True),
    ("exit_at_night", 1, TypeError, True),
    ("custom_rules", [("a", 1.0)], TypeError, True),
    ("custom_rules", {1: 1.0}, TypeError, True),
    ("custom_rules", {"a": "x"}, TypeError, True),
    ("max_drawdown_percent", "5", TypeError, True),
])
def test_refused_values_in_writes_and_constructor(name, value, error, prefixed):
    rules = vyr.ExitRules(hold_bars=4, exit_at_night=False, custom_rules={"z": 2.0})
    before = getattr(rules, name)
    with pytest.raises(error) as info:
        setattr(rules, name, value)
    assert getattr(rules, name) == before
    assert str(info.value).startswith(f"argument '{name}': ") == prefixed
    if error is OverflowError and name == "night_start_hour":
        assert str(info.value) == "out of range integral type conversion attempted"
    with pytest.raises(error):
        vyr.ExitRules(**{name: value})


def test_numpy_bool_and_reads_are_copies():
    rules = vyr.ExitRules()
    rules.exit_at_night = np.bool_(True)
    assert rules.exit_at_night is True
    rules.custom_rules = {"a": 1}
    read = rules.custom_rules
    read["b"] = 2.0
    assert rules.custom_rules == {"a": 1.0}
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del rules.hold_bars


def test_presets():
    day = vyr.ExitRules.day_trading_rules(10, 240)
    assert [getattr(day, n) for n in FIELDS] == [10, True, 240, 22, 6, 5.0, None, None]
    only = vyr.ExitRules.hold_bars_only(bars=3)
    assert [getattr(only, n) for n in FIELDS] == [3, None, None, 22, 6, None, None, None]
    with pytest.raises(TypeError, match=r"^ExitRules\.day_trading_rules\(\) missing 1 required positional argument: 'max_hold_minutes'$"):
        vyr.ExitRules.day_trading_rules(1)
    assert vyr.ExitRules.hold_bars_only.__doc__ == "Создает правила только с hold_bars для совместимости"
    assert vyr.ExitRules.hold_bars_only.__text_signature__ == "(bars)"
    assert vyr.ExitRules.hold_bars.__doc__ == "Максимальное количество баров для удержания позиции"


def test_controller_copies_its_rules():
    rules = vyr.ExitRules(hold_bars=5)
    controller = vyr.ExitController(rules)
    rules.hold_bars = 9
    first, second = controller.get_rules(), controller.get_rules()
    assert first is not second and first.hold_bars == 5
    controller.update_rules(rules)
    assert controller.get_rules().hold_bars == 9
    empty = vyr.ExitController.empty().get_rules()
    assert (empty.hold_bars, empty.night_start_hour, empty.night_end_hour) == (None, 22, 6)


@pytest.mark.parametrize("call, error, message", [
    (lambda: vyr.ExitController(5), TypeError, "argument 'rules': 'int' object cannot be converted to 'ExitRules'"),
    (lambda: vyr.ExitController(), TypeError, "ExitController.__new__() missing 1 required positional argument: 'rules'"),
    (lambda: vyr.ExitController.empty(1), TypeError, None),
    (lambda: vyr.ExitStatistics().record_exit("x"), TypeError,
     "argument 'reason': 'str' object cannot be converted to 'ExitReason'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("reason, counters", [
    ("TakeProfit", {"total_exits": 1}),
    ("NightExit", {"total_exits": 1, "night_exits": 1}),
    ("Signal", {"total_exits": 1, "signal_exits": 1}),
    ("MaxBarsReached", {"total_exits": 1, "max_bars_exits": 1}),
    ("MaxTimeReached", {"total_exits": 1, "max_time_exits": 1}),
    ("MaxDrawdown", {"total_exits": 1, "drawdown_exits": 1}),
    ("MinProfitReached", {"total_exits": 1, "profit_exits": 1}),
    ("EndOfData", {"total_exits": 1}),
])
def test_record_exit(reason, counters):
    stats = vyr.ExitStatistics()
    stats.record_exit(getattr(vyr.ExitReason, reason))
    names = ["total_exits", "max_bars_exits", "max_time_exits", "night_exits", "drawdown_exits", "profit_exits",
             "signal_exits"]
    assert {n: getattr(stats, n) for n in names} == {n: counters.get(n, 0) for n in names}
    with pytest.raises(AttributeError):
        stats.total_exits = 3


def test_class_texts():
    assert vyr.ExitRules.__doc__ == "Правила выхода из позиций"
    assert vyr.ExitController.__doc__ == "Контроллер выхода из позиций"
    assert vyr.ExitStatistics.__doc__ == "Статистика выходов для анализа"
    assert vyr.ExitController.__text_signature__ == "(rules)"
    assert vyr.ExitStatistics.__text_signature__ == "()"
    assert vyr.ExitController.get_rules.__text_signature__ == "($self)"

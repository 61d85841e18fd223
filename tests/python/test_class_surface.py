import weakref

import pytest

import vyr


REGISTERED = [getattr(vyr, name) for name in vyr.__all__ if name != "graph_backtester"]

SIGNATURES = {
    "Bar": "(timestamp, open, high, low, close, volume)",
    "EnhancedSignal": "(signal, take_profit=None, stop_loss=None)",
    "TradeResult": "(entry_time, exit_time, entry_price, exit_price, side, pnl, returns, exit_reason, "
                   "contract_size, quantity, commission_amount, take_profit=None, stop_loss=None)",
    "Position": "()",
}

DOCS = {
    "Bar": "",
    "EnhancedSignal": "Расширенный торговый сигнал с уровнями TP/SL",
    "ExitReason": None,
    "TradeResult": "",
    "Position": "",
    "BacktestResult": None,
    "StrategyResult": None,
    "MultiStrategyResult": None,
}

NO_CONSTRUCTOR = ["ExitReason", "BacktestResult", "StrategyResult", "MultiStrategyResult"]


@pytest.mark.parametrize("cls", REGISTERED, ids=lambda c: c.__name__)
def test_class_surface(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", sorted(DOCS))
def test_documentation_and_signature(name):
    cls = getattr(vyr, name)
    assert cls.__doc__ == DOCS[name]
    assert cls.__text_signature__ == SIGNATURES.get(name)


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(vyr, name)()


@pytest.mark.parametrize("make", [
    lambda: vyr.Bar(1, 2, 3, 4, 5, 6),
    lambda: vyr.EnhancedSignal(1),
    lambda: vyr.Position(),
    lambda: vyr.ExitReason.Signal,
], ids=["Bar", "EnhancedSignal", "Position", "ExitReason"])
def test_instances_have_no_dict_and_no_weakrefs(make):
    obj = make()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.undeclared_name = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_method_documentation_carries_signature():
    assert vyr.EnhancedSignal.has_tp_sl.__text_signature__ == "($self)"
    assert vyr.EnhancedSignal.has_tp_sl.__doc__ == "Проверяет, есть ли TP/SL уровни"
    assert vyr.EnhancedSignal.simple_signal.__text_signature__ == "(signal)"
    assert vyr.EnhancedSignal.simple_signal.__doc__ == "Создает простой сигнал без TP/SL (для обратной совместимости)"
    assert vyr.Position.is_open.__text_signature__ == "($self)"


def test_attribute_documentation():
    assert vyr.Bar.open.__doc__ == ""
    assert vyr.TradeResult.profit.__doc__ == "Поле для совместимости с тестами (возвращает pnl как profit)"
    assert vyr.TradeResult.commission.__doc__ == "Поле для совместимости с тестами (возвращает сохраненную комиссию)"
    assert vyr.TradeResult.direction.__doc__.startswith("Поле для совместимости с тестами")

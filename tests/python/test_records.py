import math

import numpy as np
import pytest

import vyr

BIG = 2**63


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


# (attribute of Bar, value written, value read back) for accepted writes
BAR_WRITES = [
    ("open", 1, 1.0),
    ("open", True, 1.0),
    ("high", FloatLike(), 2.5),
    ("low", IndexLike(), 7.0),
    ("close", np.float64(3.25), 3.25),
    ("volume", math.inf, math.inf),
    ("timestamp", True, 1),
    ("timestamp", np.int64(-5), -5),
    ("timestamp", IndexLike(), 7),
    ("timestamp", -(2**63), -(2**63)),
]


@pytest.mark.parametrize("name, value, expected", BAR_WRITES)
def test_bar_accepted_writes(name, value, expected):
    bar = vyr.Bar(0, 0, 0, 0, 0, 0)
    setattr(bar, name, value)
    read = getattr(bar, name)
    assert read == expected and type(read) is type(expected)


def test_bar_nan_volume_reads_back_nan():
    bar = vyr.Bar(0, 0, 0, 0, 0, 0)
    bar.volume = math.nan
    assert math.isnan(bar.volume)


# (attribute, value, exception, message pattern) for refused writes: the value stays
BAR_REFUSALS = [
    ("open", None, TypeError, r"^argument 'open': "),
    ("open", "1.0", TypeError, r"^argument 'open': "),
    ("timestamp", 1.5, TypeError, r"^argument 'timestamp': "),
    ("timestamp", "1", TypeError, r"^argument 'timestamp': "),
    ("timestamp", BIG, OverflowError, r"^(?!argument)"),
    ("open", 10**400, OverflowError, r"^(?!argument)"),
]


@pytest.mark.parametrize("name, value, error, pattern", BAR_REFUSALS)
def test_bar_refused_writes_keep_value(name, value, error, pattern):
    bar = vyr.Bar(4, 4, 4, 4, 4, 4)
    with pytest.raises(error, match=pattern):
        setattr(bar, name, value)
    assert getattr(bar, name) == 4


def test_deleting_attributes():
    bar = vyr.Bar(1, 2, 3, 4, 5, 6)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del bar.close
    assert bar.close == 5.0


def test_constructor_converts_in_order_and_names_the_argument():
    assert vyr.Bar(1, 2, 3, 4, 5, 6).open == 2.0
    with pytest.raises(TypeError, match="^argument 'high': "):
        vyr.Bar(1, 2, None, 4, 5, "x")
    with pytest.raises(OverflowError):
        vyr.Bar(BIG, None, 3, 4, 5, 6)


def test_conversion_error_keeps_cause():
    class Bad:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("bad float") from inner

    with pytest.raises(TypeError) as info:
        vyr.Bar(1, Bad(), 3, 4, 5, 6)
    assert str(info.value) == "argument 'open': bad float"
    assert isinstance(info.value.__cause__, KeyError)


def test_write_conversion_may_read_the_object_being_written():
    bar = vyr.Bar(1, 2, 3, 4, 5, 6)

    class ReadsBar:
        def __float__(self):
            return bar.open + 1

    bar.open = ReadsBar()
    assert bar.open == 3.0


# Argument-list messages of the interpreter's form
CALLS = [
    (lambda: vyr.Bar(1), r"^Bar\.__new__\(\) missing 5 required positional arguments: 'open', 'high', 'low', 'close', and 'volume'$"),
    (lambda: vyr.Bar(1, 2, 3, 4), r"^Bar\.__new__\(\) missing 2 required positional arguments: 'close' and 'volume'$"),
    (lambda: vyr.EnhancedSignal(), r"^EnhancedSignal\.__new__\(\) missing 1 required positional argument: 'signal'$"),
    (lambda: vyr.Bar(1, 2, 3, 4, 5, 6, 7), r"^Bar\.__new__\(\) takes 6 positional arguments but 7 were given$"),
    (lambda: vyr.EnhancedSignal(1, 2, 3, 4), r"^EnhancedSignal\.__new__\(\) takes from 1 to 3 positional arguments but 4 were given$"),
    (lambda: vyr.Position(1), r"^Position\.__new__\(\) takes 0 positional arguments but 1 was given$"),
    (lambda: vyr.Bar(1, 2, 3, 4, 5, 6, size=1), r"^Bar\.__new__\(\) got an unexpected keyword argument 'size'$"),
    (lambda: vyr.Bar(1, 2, 3, 4, 5, 6, open=1), r"^Bar\.__new__\(\) got multiple values for argument 'open'$"),
    (lambda: vyr.EnhancedSignal.simple_signal(), r"^EnhancedSignal\.simple_signal\(\) missing 1 required positional argument: 'signal'$"),
    (lambda: vyr.Position().is_open(1), r"takes no arguments"),
]


@pytest.mark.parametrize("call, pattern", CALLS)
def test_argument_matching_messages(call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call()


def test_keyword_arguments_fill_parameters():
    bar = vyr.Bar(volume=6, close=5, low=4, high=3, open=2, timestamp=1)
    assert [bar.timestamp, bar.open, bar.high, bar.low, bar.close, bar.volume] == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("value, error", [
    (2**31 - 1, None), (-(2**31), None), (-1, None),
    (2**31, OverflowError), (-(2**31) - 1, OverflowError), (1.0, TypeError), (BIG, OverflowError),
])
def test_signal_range(value, error):
    if error is None:
        assert vyr.EnhancedSignal(value).signal == value
        s = vyr.EnhancedSignal(0)
        s.signal = value
        assert s.signal == value
        return
    with pytest.raises(error) as info:
        vyr.EnhancedSignal(value)
    if error is OverflowError and abs(value) < 2**63:
        assert str(info.value) == "out of range integral type conversion attempted"
    s = vyr.EnhancedSignal(3)
    with pytest.raises(error):
        s.signal = value
    assert s.signal == 3


def test_signal_levels():
    s = vyr.EnhancedSignal(1, take_profit=math.nan)
    assert math.isnan(s.take_profit) and s.stop_loss is None and s.has_tp_sl()
    only_stop = vyr.EnhancedSignal(1, stop_loss=95)
    assert only_stop.has_tp_sl() and only_stop.stop_loss == 95.0
    only_stop.stop_loss = None
    assert not only_stop.has_tp_sl()
    only_stop.take_profit = 5
    assert only_stop.take_profit == 5.0 and type(only_stop.take_profit) is float
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del only_stop.take_profit
    plain = vyr.EnhancedSignal.simple_signal(-1)
    assert (plain.signal, plain.take_profit, plain.stop_loss) == (-1, None, None)
    assert vyr.EnhancedSignal(0).simple_signal(signal=1).signal == 1


NAMES = ["None", "TakeProfit", "StopLoss", "Signal", "EndOfData", "StrategyExit", "MaxBarsReached",
         "MaxTimeReached", "NightExit", "MaxDrawdown", "MinProfitReached"]


@pytest.mark.parametrize("value, name", list(enumerate(NAMES)))
def test_exit_reason_members(value, name):
    member = getattr(vyr.ExitReason, name)
    assert getattr(vyr.ExitReason, name) is member
    assert int(member) == value
    assert repr(member) == str(member) == f"ExitReason.{name}"
    assert member and member == member
    assert (member == value) is False and (member != value) is True
    with pytest.raises(TypeError):
        hash(member)


def test_exit_reason_ordering_and_identity():
    with pytest.raises(TypeError):
        vyr.ExitReason.TakeProfit < vyr.ExitReason.StopLoss
    assert vyr.ExitReason.TakeProfit != vyr.ExitReason.StopLoss
    assert [n for n in vars(vyr.ExitReason) if n in NAMES] == NAMES


def test_trade_result_attributes(trade):
    assert (trade.entry_time, trade.exit_time, trade.entry_price, trade.exit_price) == (10, 20, 100.0, 110.0)
    assert (trade.side, trade.pnl, trade.returns, trade.contract_size) == ("long", 9.5, 9.5, 1.0)
    assert (trade.quantity, trade.commission_amount) == (1.0, 0.5)
    assert trade.take_profit is None and trade.stop_loss is None
    assert trade.profit == trade.pnl and trade.commission == trade.commission_amount
    first, second = trade.exit_reason, trade.exit_reason
    assert first is not second and first == second == vyr.ExitReason.TakeProfit
    for name in ["pnl", "side", "exit_reason", "profit", "direction"]:
        with pytest.raises(AttributeError):
            setattr(trade, name, 1)
        with pytest.raises(AttributeError):
            delattr(trade, name)


@pytest.mark.parametrize("side, direction", [
    ("long", 1), ("short", -1), ("LONG", 0), ("Long", 0), ("buy", 0), ("", 0),
])
def test_trade_direction(side, direction):
    t = vyr.TradeResult(0, 0, 1, 1, side, 0, 0, vyr.ExitReason.Signal, 1, 1, 0, take_profit=2, stop_loss=0.5)
    assert t.direction == direction and t.side == side
    assert (t.take_profit, t.stop_loss) == (2.0, 0.5)


@pytest.mark.parametrize("index, value, error, pattern", [
    (0, 1.5, TypeError, "^argument 'entry_time': "),
    (4, 1, TypeError, "^argument 'side': "),
    (7, 3, TypeError, "^argument 'exit_reason': 'int' object cannot be converted to 'ExitReason'$"),
    (7, None, TypeError, "^argument 'exit_reason': 'NoneType' object cannot be converted to 'ExitReason'$"),
    (1, BIG, OverflowError, None),
])
def test_trade_result_constructor_refusals(index, value, error, pattern):
    args = [0, 0, 1, 1, "long", 0, 0, vyr.ExitReason.Signal, 1, 1, 0]
    args[index] = value
    with pytest.raises(error, match=pattern):
        vyr.TradeResult(*args)


def test_position_is_flat():
    assert vyr.Position().is_open() is False

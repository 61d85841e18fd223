"""Tables, columns and strategy answers as the engine reads them."""

import re

import numpy as np
import pandas as pd
import pytest

import vyr

N = 6


def frame(n=N, **overrides):
    ts = np.arange(n, dtype=np.int64) * 60
    close = 100.0 + np.arange(n, dtype=np.float64)
    columns = {"timestamp": ts, "open": close, "high": close + 0.5, "low": close - 0.5, "close": close,
               "volume": np.full(n, 7.0)}
    columns.update(overrides)
    return pd.DataFrame({k: v for k, v in columns.items() if v is not None})


class Recorder:
    """Records the frame it is given and answers with one fixed signal per row."""

    def __init__(self, signal=0):
        self.frames = []
        self.signal = signal

    def generate_signals(self, df):
        self.frames.append(df)
        return pd.Series(np.full(len(df), self.signal, dtype=np.int64))


def bars_seen(data):
    strategy = Recorder()
    vyr.TradingEngine().execute_backtest(strategy, data)
    return strategy.frames[0]


def test_strategy_frame_matches_a_frame_built_from_one_dict_per_bar():
    data = frame(volume=np.array([1.0, 2, 3, 4, 5, 6]))
    seen = bars_seen(data)
    expected = pd.DataFrame([
        {"timestamp": int(r.timestamp), "open": float(r.open), "high": float(r.high), "low": float(r.low),
         "close": float(r.close), "volume": float(r.volume)} for r in data.itertuples()
    ])
    pd.testing.assert_frame_equal(seen, expected)
    assert list(seen.columns) == ["timestamp", "open", "high", "low", "close", "volume"]
    assert isinstance(seen.index, pd.RangeIndex)


@pytest.mark.parametrize("volume, expected", [
    (None, [0.0] * N),
    (np.arange(N, dtype=np.int64), [0.0] * N),
    (np.array(["a"] * N, dtype=object), [0.0] * N),
])
def test_unusable_volume_reads_as_zero(volume, expected):
    assert bars_seen(frame(volume=volume))["volume"].tolist() == expected


class Table:
    """A minimal table: __len__, item access and columns offering to_numpy()."""

    def __init__(self, length, columns):
        self.length = length
        self.columns = columns

    def __len__(self):
        return self.length

    def __getitem__(self, name):
        array = self.columns[name]
        return type("Column", (), {"to_numpy": lambda self: array})()


def base_columns(n=N):
    ts = np.arange(n, dtype=np.int64)
    price = np.linspace(1.0, 2.0, n)
    return {"timestamp": ts, "open": price, "high": price, "low": price, "close": price}


@pytest.mark.parametrize("volume, expected", [
    ([5.0, 6.0], [5.0, 6.0, 0.0, 0.0]),
    ([5.0, 6.0, 7.0, 8.0, 9.0, 10.0], [5.0, 6.0, 7.0, 8.0]),
])
def test_volume_shorter_than_the_table_fills_zero_and_longer_is_cut_at_len(volume, expected):
    columns = base_columns(4)
    columns["volume"] = np.array(volume)
    seen = bars_seen(Table(4, columns))
    assert seen["volume"].tolist() == expected
    assert seen["timestamp"].tolist() == [0, 1, 2, 3]


def test_strided_volume_reads_as_zero_but_strided_prices_are_refused():
    columns = base_columns()
    columns["volume"] = np.ones(2 * N)[::2]
    assert bars_seen(Table(N, columns))["volume"].tolist() == [0.0] * N
    columns["close"] = np.ones(2 * N)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vyr.TradingEngine().execute_backtest(Recorder(), Table(N, columns))


def test_required_column_shorter_than_the_table_is_refused_in_order():
    columns = base_columns(3)
    with pytest.raises(ValueError, match="timestamp"):
        vyr.TradingEngine().execute_backtest(Recorder(), Table(5, columns))
    with pytest.raises(ValueError, match="timestamp"):
        vyr.TradingEngine().execute_backtest(Recorder(), Table(2**62, columns))


def one_longer(name):
    columns = base_columns()
    return {**columns, name: np.append(columns[name], columns[name][-1])}


def any_result():
    return vyr.TradingEngine().execute_backtest(Recorder(), frame())


# Every road by which bars enter, each given the table to read.
BAR_READERS = {
    "execute_backtest": lambda t: vyr.TradingEngine().execute_backtest(Recorder(), t),
    "run_with_signals": lambda t: vyr.TradingEngine().run_with_signals(t),
    "intrabar main": lambda t: vyr.TradingEngine().run_intrabar_backtest(Recorder(), t),
    "intrabar minutes": lambda t: vyr.TradingEngine().run_intrabar_backtest(Recorder(), frame(), t),
    "run_multi_strategy": lambda t: vyr.TradingEngine().run_multi_strategy([Recorder()], t),
    "RLEnvironment.load_data": lambda t: vyr.RLEnvironment().load_data(t),
    "MultiAssetRLEnvironment.load_data": lambda t: vyr.MultiAssetRLEnvironment(["A"]).load_data("A", t),
    "dashboard main": lambda t: vyr.DashboardGenerator().generate_dashboard(any_result(), t),
    "dashboard intrabar": lambda t: vyr.DashboardGenerator().generate_dashboard(any_result(), frame(), t),
}

SIGNAL_COLUMN = {"signal": np.zeros(N, dtype=np.int64)}


@pytest.mark.parametrize("reader", BAR_READERS.values(), ids=BAR_READERS.keys())
@pytest.mark.parametrize("table, refusal", [
    (Table(7, {**base_columns(3), **SIGNAL_COLUMN}), "column 'timestamp' holds 3 values but the table has 7 rows"),
    (Table(N, {**base_columns(10), **SIGNAL_COLUMN}), f"column 'timestamp' holds 10 values but the table has {N} rows"),
    (Table(N, {**one_longer("close"), **SIGNAL_COLUMN}), f"column 'close' holds {N + 1} values but the table has {N} rows"),
    # a dict of a frame's Series: its len() counts the columns, not the rows
    ({k: v for k, v in frame(20).assign(signal=0).items()}, "column 'timestamp' holds 20 values but the table has 7 rows"),
    (Table(N, {**base_columns(), **SIGNAL_COLUMN}), None),
    (Table(N, {**base_columns(), "volume": np.ones(N + 4), **SIGNAL_COLUMN}), None),  # the volume may be longer
    (frame().assign(signal=0), None),
], ids=["shorter", "longer", "one longer", "dict of series", "equal", "longer volume", "dataframe"])
def test_required_column_of_another_length_than_the_table_is_refused_everywhere(reader, table, refusal):
    if refusal is None:
        reader(table)
        return
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        reader(table)


@pytest.mark.parametrize("column, value", [
    ("timestamp", np.arange(N).astype("datetime64[s]")),
    ("timestamp", np.arange(N, dtype=np.float64)),
    ("close", np.arange(N, dtype=np.int64)),
    ("open", np.array([1.0] * N, dtype=object)),
    ("high", np.ones((N, 1))),
    ("low", [1.0] * N),
])
def test_wrongly_typed_required_column(column, value):
    columns = base_columns()
    columns[column] = value
    type_name = type(value).__name__
    with pytest.raises(TypeError, match=f"^'{type_name}' object cannot be converted to '"):
        vyr.TradingEngine().execute_backtest(Recorder(), Table(N, columns))


def test_type_check_of_all_columns_comes_before_contiguity():
    columns = base_columns()
    columns["open"] = np.ones(2 * N)[::2]
    columns["close"] = np.arange(N, dtype=np.int64)
    with pytest.raises(TypeError, match="object cannot be converted"):
        vyr.TradingEngine().execute_backtest(Recorder(), Table(N, columns))


def test_empty_table_still_checks_columns_and_gives_empty_frame():
    strategy = Recorder()
    result = vyr.TradingEngine().execute_backtest(strategy, frame(0))
    assert strategy.frames[0].shape == (0, 0)
    assert result.equity_curve == [100000.0] and result.trades == []
    with pytest.raises(TypeError):
        vyr.TradingEngine().execute_backtest(Recorder(), frame(0, close=np.array([], dtype=np.int64)))


@pytest.mark.parametrize("length, error", [(-1, OverflowError), (1.5, TypeError)])
def test_bad_len(length, error):
    with pytest.raises(error):
        vyr.TradingEngine().execute_backtest(Recorder(), Table(length, base_columns()))


def test_errors_of_the_caller_pass_through_unchanged():
    with pytest.raises(KeyError):
        vyr.TradingEngine().execute_backtest(Recorder(), frame(close=None))

    class Failing:
        def generate_signals(self, df):
            raise ZeroDivisionError("strategy failed")

    with pytest.raises(ZeroDivisionError, match="strategy failed"):
        vyr.TradingEngine().execute_backtest(Failing(), frame())
    with pytest.raises(AttributeError):
        vyr.TradingEngine().execute_backtest(object(), frame())


class Enhanced:
    def __init__(self, signal, take_profit, stop_loss):
        self.answer = {"signal": signal, "take_profit": take_profit, "stop_loss": stop_loss}
        self.plain_called = False

    def generate_enhanced_signals(self, df):
        return {k: pd.Series(v) for k, v in self.answer.items()}

    def generate_signals(self, df):
        self.plain_called = True
        raise AssertionError("not asked")


def test_enhanced_answer_is_preferred_and_cut_to_the_shortest_column():
    strategy = Enhanced(np.ones(10, dtype=np.int64), np.full(8, np.nan), np.full(9, 90.0))
    result = vyr.TradingEngine(enable_dynamic_tp_sl=False).execute_backtest(strategy, frame(20))
    assert not strategy.plain_called
    assert len(result.equity_curve) == 9  # 8 signals processed, plus the initial capital


def test_enhanced_signal_column_with_nan_is_refused():
    strategy = Enhanced(np.array([1.0, np.nan]), np.ones(2), np.ones(2))
    with pytest.raises(TypeError, match="^'ndarray' object cannot be converted to '"):
        vyr.TradingEngine().execute_backtest(strategy, frame())


def test_lookup_error_other_than_attribute_error_passes_through():
    class Odd:
        def __getattr__(self, name):
            raise LookupError(name)

    with pytest.raises(LookupError, match="generate_enhanced_signals"):
        vyr.TradingEngine().execute_backtest(Odd(), frame())


def test_plain_numpy_answer_has_no_to_numpy():
    class Plain:
        def generate_signals(self, df):
            return np.zeros(len(df), dtype=np.int64)

    with pytest.raises(AttributeError):
        vyr.TradingEngine().execute_backtest(Plain(), frame())


@pytest.mark.parametrize("signal, outcome", [
    (np.array([4294967297] * N, dtype=np.int64), 1),
    (np.array([1] * N, dtype=np.int32), 1),
    (np.array([1] * N, dtype=np.int16), 1),
    (pd.Series([4294967297] * N, dtype=object), OverflowError),
    (np.array([1.0] * N), TypeError),
])
def test_signal_column_kinds(signal, outcome):
    data = frame()
    data["signal"] = signal
    engine = vyr.TradingEngine(enable_dynamic_tp_sl=False)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            engine.run_with_signals(data)
        return
    result = engine.run_with_signals(data)
    assert result.trades[-1].side == "long" and result.total_trades == 1


def test_signal_column_of_text_and_custom_name():
    data = frame()
    data["s"] = "1"
    data["mine"] = np.zeros(N, dtype=np.int64)
    with pytest.raises(TypeError, match="str"):
        vyr.TradingEngine().run_with_signals(pd.DataFrame({**{c: data[c] for c in data}, "signal": ["1"] * N}))
    assert vyr.TradingEngine().run_with_signals(data, signal_column="mine").total_trades == 0
    with pytest.raises(TypeError, match="^argument 'signal_column': "):
        vyr.TradingEngine().run_with_signals(data, signal_column=1)


class SameColumn:
    """Answers with the table's own signal column, so that both runs see the same signals."""

    def __init__(self, signal):
        self.signal = signal

    def generate_signals(self, df):
        return pd.Series(self.signal[: len(df)].astype(np.int64))


def walk_columns(n, length):
    rng = np.random.default_rng(n)
    close = 100.0 + np.cumsum(rng.normal(0, 1, length))
    signal = rng.choice([-1, 0, 1, 1, 2], length).astype(np.int64)
    signal[0] = 1
    return {"timestamp": np.arange(length, dtype=np.int64) * 3600, "open": close + 0.1,
            "high": close + rng.random(length), "low": close - rng.random(length), "close": close,
            "volume": rng.random(length // 2), "signal": signal}


@pytest.mark.parametrize("n, length, signal_type, engine_args", [
    (200, 200, np.int64, {}),
    (200, 260, np.int64, {"commission": 0.1, "slippage": 0.2}),  # a signal column longer than the table
    (150, 150, np.int32, {"enable_dynamic_tp_sl": False}),
    (150, 150, object, {"exit_controller": vyr.ExitController(vyr.ExitRules(hold_bars=3))}),
    (1, 1, np.int64, {}),
])
def test_signal_column_run_reads_the_table_as_a_strategy_run_does(n, length, signal_type, engine_args):
    # run_with_signals reads the columns where they lie; a strategy run copies them first.
    # the signal column may be longer than the table; the price columns hold its n rows
    columns = {k: v if k in ("signal", "volume") else v[:n] for k, v in walk_columns(n, length).items()}
    table = Table(n, {**columns, "signal": columns["signal"].astype(signal_type)})
    engine = vyr.TradingEngine(**engine_args)
    from_column = engine.run_with_signals(table)
    from_strategy = engine.execute_backtest(SameColumn(columns["signal"][:n]), table)
    for name in ("final_capital", "equity_curve", "equity_curve_timestamps", "total_trades"):
        assert getattr(from_column, name) == getattr(from_strategy, name), name
    assert [(t.entry_time, t.exit_time, t.exit_price, t.side, int(t.exit_reason)) for t in from_column.trades] == \
        [(t.entry_time, t.exit_time, t.exit_price, t.side, int(t.exit_reason)) for t in from_strategy.trades]
    assert from_column.total_trades > 0


def test_strategy_that_changes_the_table_does_not_change_its_run():
    columns = walk_columns(100, 100)
    untouched = vyr.TradingEngine().execute_backtest(SameColumn(columns["signal"]), Table(100, dict(columns)))

    class Vandal(SameColumn):
        def generate_signals(self, df):
            for name in ("open", "high", "low", "close"):
                columns[name][:] = 1.0
            return super().generate_signals(df)

    changed = vyr.TradingEngine().execute_backtest(Vandal(columns["signal"]), Table(100, columns))
    assert changed.equity_curve == untouched.equity_curve
    assert columns["close"].tolist() == [1.0] * 100


def test_signal_column_run_checks_the_bars_before_the_signal_column():
    columns = base_columns()
    columns["close"] = np.ones(2 * N)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vyr.TradingEngine().run_with_signals(Table(N, columns))  # and no "signal" column either
    columns = base_columns()
    with pytest.raises(KeyError, match="signal"):
        vyr.TradingEngine().run_with_signals(Table(N, columns))

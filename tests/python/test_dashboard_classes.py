"""The dashboard record classes: surface, read-only attributes and copy semantics."""

import math
import types
import weakref

import numpy as np
import pandas as pd
import pytest

import vyr

DAY = 86_400
START = 1_704_067_200  # 2024-01-01 00:00 UTC
CLOSES = [100, 101, 103, 102, 104, 106, 105, 103, 101, 104, 107, 108]
SIGNALS = [0, 1, 1, 1, 0, -1, -1, 0, 1, 1, 1, 1]

FIELDS = {
    "BarOHLC": ["timestamp", "open", "high", "low", "close", "volume"],
    "EquityPoint": ["timestamp", "equity", "returns", "cumulative_returns"],
    "DrawdownPoint": ["timestamp", "drawdown", "drawdown_pct", "peak_equity", "current_equity"],
    "IntrabarPoint": ["timestamp", "price", "unrealized_pnl", "price_change_from_entry",
                      "price_change_pct_from_entry"],
    "MonthlyReturn": ["year", "month", "return_pct", "trades_count"],
    "TradeStatistics": ["total_trades", "winning_trades", "losing_trades", "win_rate", "avg_win", "avg_loss",
                        "avg_trade", "largest_win", "largest_loss", "max_consecutive_wins",
                        "max_consecutive_losses", "avg_trade_duration", "avg_bars_in_trade", "expectancy",
                        "kelly_criterion"],
    "PerformanceMetrics": ["total_return", "total_return_percent", "annual_return", "sharpe_ratio",
                           "sortino_ratio", "calmar_ratio", "max_drawdown", "volatility", "downside_volatility",
                           "var_95", "cvar_95", "profit_factor", "recovery_factor", "ulcer_index",
                           "information_ratio", "treynor_ratio", "tracking_error", "jensen_alpha",
                           "modified_sharpe_ratio", "max_drawdown_duration_days", "sterling_ratio", "burke_ratio",
                           "omega_ratio", "kestner_ratio", "total_commission", "commission_pct_of_capital",
                           "avg_commission_per_trade", "commission_impact_on_returns"],
    "ExtendedTradeInfo": ["trade_id", "open_time", "close_time", "entry_price", "exit_price", "side", "profit",
                          "returns", "exit_reason", "duration_bars", "price_change", "price_change_pct",
                          "contract_size", "quantity", "take_profit", "stop_loss", "intrabar_data",
                          "max_favorable_excursion", "max_adverse_excursion", "max_favorable_excursion_signed",
                          "max_adverse_excursion_signed", "entry_bar_ohlc", "exit_bar_ohlc"],
    "DashboardResult": ["backtest_result", "extended_trades", "performance_metrics", "equity_curve",
                        "drawdown_curve", "monthly_returns", "trade_statistics"],
}

DOCS = {
    "BarOHLC": "OHLC данные для бара",
    "EquityPoint": "Точка кривой эквити",
    "DrawdownPoint": "Точка кривой просадки",
    "IntrabarPoint": "Интрабар точка данных",
    "MonthlyReturn": "Месячная доходность",
    "TradeStatistics": "Статистика торгов",
    "PerformanceMetrics": "Метрики производительности",
    "ExtendedTradeInfo": "Расширенная информация о торговле с интрабар данными",
    "DashboardResult": "Дашборд результаты",
}


def frame(closes=CLOSES, signals=SIGNALS, step=DAY):
    close = np.asarray(closes, dtype=np.float64)
    return pd.DataFrame({
        "timestamp": START + np.arange(len(close), dtype=np.int64) * step,
        "open": close, "high": close + 1, "low": close - 1, "close": close,
        "volume": np.ones(len(close)),
        "signal": np.asarray(signals, dtype=np.int64),
    })


def backtest(data, **engine_settings):
    return vyr.TradingEngine(enable_dynamic_tp_sl=False, **engine_settings).run_with_signals(data)


@pytest.fixture(scope="module")
def data():
    return frame()


@pytest.fixture(scope="module")
def result(data):
    return backtest(data)


@pytest.fixture(scope="module")
def dashboard(result, data):
    return vyr.DashboardGenerator().generate_dashboard(result, data)


def attribute_names(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, types.GetSetDescriptorType)]


@pytest.mark.parametrize("name", FIELDS)
def test_class_surface(name):
    cls = getattr(vyr, name)
    assert cls.__doc__ == DOCS[name]
    assert cls.__text_signature__ is None
    assert cls.__module__ == "builtins"
    assert attribute_names(cls) == FIELDS[name]
    assert all(vars(cls)[attr].__doc__ == "" for attr in FIELDS[name])
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    for args in [(), (1, 2), ("x",)]:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls(*args)


def test_registered_in_order_after_the_exit_classes():
    names = vyr.__all__
    start = names.index("DashboardGenerator")
    assert names[start:start + 10] == ["DashboardGenerator", "DashboardResult", "ExtendedTradeInfo",
                                       "IntrabarPoint", "BarOHLC", "PerformanceMetrics", "EquityPoint",
                                       "DrawdownPoint", "MonthlyReturn", "TradeStatistics"]
    assert names[start - 1] == "ExitStatistics"


def test_dashboard_drawdown_point_is_not_the_backtest_one(dashboard, result):
    assert type(dashboard.drawdown_curve[0]) is vyr.DrawdownPoint
    backtest_point = type(result.drawdown_series[0])
    assert backtest_point is not vyr.DrawdownPoint and backtest_point.__name__ == "DrawdownPoint"


def test_attribute_value_types(dashboard):
    trade = dashboard.extended_trades[0]
    for name in ["trade_id", "open_time", "close_time", "duration_bars"]:
        assert type(getattr(trade, name)) is int
    for name in ["entry_price", "profit", "quantity", "max_adverse_excursion_signed"]:
        assert type(getattr(trade, name)) is float
    assert trade.side == "long" and trade.exit_reason == "Signal"
    assert type(trade.entry_bar_ohlc) is vyr.BarOHLC
    stats = dashboard.trade_statistics
    assert type(stats.total_trades) is int and type(stats.win_rate) is float


def test_month_fields_are_ints():
    january = frame([100.0] * 31, [0] * 31)  # the last point falls on the month's last day
    months = vyr.DashboardGenerator().generate_dashboard(backtest(january), january).monthly_returns
    assert [(m.year, m.month, m.trades_count) for m in months] == [(2024, 1, 0)]
    assert type(months[0].year) is int and type(months[0].return_pct) is float


def test_instances_are_read_only_without_dict_or_weakrefs(dashboard):
    trade = dashboard.extended_trades[0]
    profit = trade.profit
    with pytest.raises(AttributeError):
        trade.profit = 1.0
    with pytest.raises(AttributeError):
        del trade.profit
    with pytest.raises(AttributeError):
        trade.note = "x"
    assert trade.profit == profit
    with pytest.raises(AttributeError):
        dashboard.equity_curve = []
    for obj in [trade, dashboard, dashboard.performance_metrics]:
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_lists_are_new_on_every_read(dashboard, result):
    trades = dashboard.extended_trades
    assert len(trades) == len(result.trades)
    trades.append(trades[0])
    assert len(dashboard.extended_trades) == len(result.trades)
    first, second = dashboard.equity_curve, dashboard.equity_curve
    assert first is not second and first[0] is not second[0]
    assert [p.equity for p in first] == [p.equity for p in second]


@pytest.mark.parametrize("name", ["performance_metrics", "trade_statistics"])
def test_record_reads_are_distinct_equal_copies(dashboard, name):
    first, second = getattr(dashboard, name), getattr(dashboard, name)
    assert first is not second
    cls = type(first)
    assert [getattr(first, f) for f in FIELDS[cls.__name__]] == [getattr(second, f) for f in FIELDS[cls.__name__]]


def trade_fields(trade):
    return (trade.entry_time, trade.exit_time, trade.entry_price, trade.exit_price, trade.side, trade.pnl,
            trade.returns, int(trade.exit_reason), trade.quantity, trade.take_profit, trade.stop_loss)


def test_backtest_result_reads_are_new_equal_copies(dashboard, result):
    first, second = dashboard.backtest_result, dashboard.backtest_result
    assert first is not second and first is not result
    for name in ["initial_capital", "final_capital", "total_return", "total_trades", "winning_trades",
                 "losing_trades", "equity_curve", "equity_curve_timestamps", "total_commission"]:
        assert getattr(first, name) == getattr(result, name)
    assert list(first.metrics.items()) == list(result.metrics.items())
    assert [trade_fields(t) for t in first.trades] == [trade_fields(t) for t in result.trades]
    assert [(p.timestamp, p.drawdown) for p in first.drawdown_series] == \
           [(p.timestamp, p.drawdown) for p in result.drawdown_series]


def test_trades_follow_the_backtest(dashboard, result):
    for i, (info, trade) in enumerate(zip(dashboard.extended_trades, result.trades)):
        assert info.trade_id == i + 1
        assert (info.open_time, info.close_time) == (trade.entry_time, trade.exit_time)
        assert (info.profit, info.side) == (trade.pnl, trade.side)
        assert info.exit_reason == repr(trade.exit_reason).split(".")[-1]
        assert info.take_profit is None and info.stop_loss is None
        assert info.intrabar_data is None
        assert info.entry_bar_ohlc.timestamp == trade.entry_time


def test_entry_bar_missing_from_main_data_reads_none(result, data):
    first_entry = result.trades[0].entry_time
    main = data[data["timestamp"] != first_entry].reset_index(drop=True)
    trade = vyr.DashboardGenerator().generate_dashboard(result, main).extended_trades[0]
    assert trade.entry_bar_ohlc is None
    assert trade.exit_bar_ohlc.timestamp == result.trades[0].exit_time


def test_intrabar_paths_read_as_new_lists(result, data):
    hours = np.arange(START, START + len(CLOSES) * DAY, 3600, dtype=np.int64)
    close = 100.0 + np.arange(len(hours)) / 100.0
    intrabar = pd.DataFrame({"timestamp": hours, "open": close, "high": close, "low": close, "close": close})
    generator = vyr.DashboardGenerator(use_intrabar_resolution=True)
    trade = generator.generate_dashboard(result, data, intrabar).extended_trades[0]
    path, again = trade.intrabar_data, trade.intrabar_data
    assert path is not again and len(path) == len(again) > 0
    assert all(type(p) is vyr.IntrabarPoint for p in path)
    assert all(trade.open_time <= p.timestamp <= trade.close_time for p in path)
    path.clear()
    assert len(trade.intrabar_data) == len(again)

    outside = intrabar.assign(timestamp=hours - 10**9)
    empty = generator.generate_dashboard(result, data, outside).extended_trades[0]
    assert empty.intrabar_data == []


def test_nan_metric_reads_as_float_nan(data):
    nan_result = backtest(data, commission=math.nan)
    metrics = vyr.DashboardGenerator().generate_dashboard(nan_result, data).performance_metrics
    assert type(metrics.total_commission) is float and math.isnan(metrics.total_commission)


def test_result_outlives_its_generator(result, data):
    generator = vyr.DashboardGenerator()
    dashboard = generator.generate_dashboard(result, data)
    del generator
    assert len(dashboard.extended_trades) == len(result.trades)


def test_trade_objects_pass_back_and_dicts_do_not(dashboard, tmp_path):
    trades = dashboard.extended_trades
    target = tmp_path / "t.csv"
    vyr.DashboardGenerator().export_trades_to_csv(trades[:1], str(target))
    assert target.exists()
    as_dict = {name: getattr(trades[0], name) for name in FIELDS["ExtendedTradeInfo"]}
    with pytest.raises(TypeError) as error:
        vyr.DashboardGenerator().export_trades_to_csv([trades[0], as_dict], str(tmp_path / "u.csv"))
    assert str(error.value) == \
        "argument 'extended_trades': 'dict' object cannot be converted to 'ExtendedTradeInfo'"
    assert not (tmp_path / "u.csv").exists()

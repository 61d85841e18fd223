#include "core/trading_engine_bindings.hpp"

#include "core/exit_controller_bindings.hpp"
#include "core/intrabar_run.hpp"
#include "core/multi_strategy.hpp"
#include "core/types_bindings.hpp"
#include "python/constructor.hpp"
#include "python/data_converter.hpp"
#include "python/errors.hpp"
#include "python/methods.hpp"
#include "python/ref.hpp"

namespace vyr::py {
namespace {

// The runs below take their tables and strategies as Python objects: each run resets the
// engine first and then reads them, so a failed conversion leaves the engine reset. An
// empty answer means the Python error is pending.

// A strategy's run on an engine: reset, bars from the data, the strategy's signals, the bar
// loop and the result.
[[nodiscard]] std::optional<BacktestResult> run_strategy(BaseTradingEngine& engine, PyObject* strategy,
                                                         PyObject* data) {
    engine.reset();
    // Copied out: the strategy's Python code could change the table's arrays.
    auto bars = bridge::dataframe_to_bars(data);
    if (!bars) {
        return std::nullopt;
    }
    auto signals = bridge::call_strategy_signals(strategy, *bars);
    if (!signals) {
        return std::nullopt;
    }
    return run_backtest_loop(engine, std::span<const Bar>(*bars), std::span<const EnhancedSignal>(*signals));
}

[[nodiscard]] std::optional<BacktestResult> execute_backtest(TradingEngine& engine, PyObject* strategy,
                                                             PyObject* data) {
    return run_strategy(engine.engine(), strategy, data);
}

[[nodiscard]] std::optional<BacktestResult> run_with_signals(TradingEngine& engine, PyObject* data,
                                                             const std::string& signal_column) {
    engine.reset();
    auto bars = bridge::table_bars(data);
    if (!bars) {
        return std::nullopt;
    }
    auto signals = bridge::column_to_signals(data, signal_column);
    if (!signals) {
        return std::nullopt;
    }
    return signals->visit([&](auto values) { return engine.run_backtest_loop(bars->columns(), values); });
}

[[nodiscard]] std::optional<BacktestResult> run_intrabar_backtest(TradingEngine& engine, PyObject* strategy,
                                                                  PyObject* main_data,
                                                                  std::optional<PyObject*> intrabar_data) {
    BaseTradingEngine& base = engine.engine();
    base.reset();
    auto main_bars = bridge::dataframe_to_bars(main_data);
    if (!main_bars) {
        return std::nullopt;
    }
    if (intrabar_data) {
        auto minute_bars = bridge::dataframe_to_bars(*intrabar_data);
        if (!minute_bars) {
            return std::nullopt;
        }
        build_intrabar_groups(base.intrabar_groups(), *main_bars, *minute_bars);
    }
    auto signals = bridge::call_strategy_signals(strategy, *main_bars);
    if (!signals) {
        return std::nullopt;
    }
    return run_intrabar_loop(base, *main_bars, *signals);
}

// The argument types below add overloads; the general ones stay visible beside them.
using py::from_py;

// The items of a list argument (list or a subclass), each held by a new reference, in order.
struct StrategyList {
    std::vector<Ref> items;
};

[[nodiscard]] bool from_py(PyObject* object, StrategyList& out) {
    if (!PyList_Check(object)) {
        raise_class_error(object, "list");
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(object);
    out.items.clear();
    out.items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.items.emplace_back(Py_NewRef(PyList_GET_ITEM(object, i)));
    }
    return true;
}

[[nodiscard]] std::optional<MultiStrategyResult> run_multi_strategy(TradingEngine& engine, StrategyList strategies,
                                                                    PyObject* data,
                                                                    std::optional<std::vector<std::string>> names,
                                                                    std::optional<std::vector<double>> weights) {
    // Checked once up front so that bad data fails before names and weights are
    // checked; each strategy's run reads it again.
    if (!bridge::table_bars(data)) {
        return std::nullopt;
    }
    auto portfolio =
        PortfolioRun::prepare(engine.engine(), strategies.items.size(), std::move(names), std::move(weights));
    if (!portfolio) {
        const std::string_view text = multi_strategy_error_text(portfolio.error());
        raise_with_text(PyExc_RuntimeError, text);
        return std::nullopt;
    }
    for (const Ref& strategy : strategies.items) {
        BaseTradingEngine strategy_engine = portfolio->next_engine();
        auto result = run_strategy(strategy_engine, strategy.get(), data);
        if (!result) {
            return std::nullopt;
        }
        portfolio->join(std::move(*result));
    }
    return std::move(*portfolio).finish();
}

}  // namespace

const ClassDescription& PyClass<TradingEngine>::description() {
    using E = TradingEngine;
    static const ClassDescription description{
        .name = "TradingEngine",
        .doc = "🐍 Python Trading Engine - the wrapper made by the Python binding layer\n"
               "This struct wraps the base engine and provides Python-compatible methods",
        .signature = "(initial_capital=100000.0, commission=0.0, slippage=0.0, contract_size=1.0, "
                     "enable_dynamic_tp_sl=True, exit_controller=None)",
        .constructor = value_constructor<E, double, double, double, double, bool, std::optional<ExitController>>,
        .methods =
            {
                method<execute_backtest, or_pending>({"execute_backtest", "($self, strategy, data)",
                                                      "🔥 Main Backtesting Method - Complete Strategy Execution"}),
                method<run_with_signals, or_pending>(
                    {"run_with_signals", "($self, data, signal_column=\"signal\")",
                     "🔥 Run with Pre-Generated Signals (Simple OHLC-based simulation)\n"
                     "Uses basic TP/SL logic based on bar High/Low without real intrabar data"}),
                method<run_intrabar_backtest, or_pending>(
                    {"run_intrabar_backtest", "($self, strategy, main_data, intrabar_data=None)",
                     "🔥 Intrabar Backtesting with High-Precision Execution\n"
                     "Uses real minute-level data for accurate TP/SL execution within bars"}),
                method<run_multi_strategy, or_pending>(
                    {"run_multi_strategy", "($self, strategies, data, strategy_names=None, allocation_weights=None)",
                     "🔥 Multi-Strategy Portfolio Backtesting"}),
                method<&E::reset>({"reset", "($self)", "Reset engine state"}),
                method<&E::generate_result>(
                    {"generate_result", "($self)", "Generate basic result (for legacy compatibility)"}),
                method<&E::set_exit_controller>({"set_exit_controller", "($self, exit_controller)",
                                                 "Устанавливает ExitController для управления выходами из позиций"}),
                method<&E::remove_exit_controller>(
                    {"remove_exit_controller", "($self)",
                     "Удаляет ExitController (возвращается к стандартной логике выходов)"}),
                method<&E::has_exit_controller>(
                    {"has_exit_controller", "($self)", "Проверяет, установлен ли ExitController"}),
                method<&E::get_exit_statistics>({"get_exit_statistics", "($self)", "Получает статистику выходов"}),
                method<&E::reset_exit_statistics>(
                    {"reset_exit_statistics", "($self)", "Сбрасывает статистику выходов"}),
            },
    };
    return description;
}

}  // namespace vyr::py

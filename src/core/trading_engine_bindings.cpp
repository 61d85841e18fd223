#include "core/trading_engine_bindings.hpp"

#include "core/data_converter.hpp"
#include "core/exit_controller_bindings.hpp"
#include "core/intrabar_run.hpp"
#include "core/multi_strategy.hpp"
#include "core/types_bindings.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"
#include "python/ref.hpp"

namespace vyr::py {
namespace {

const MethodDoc& doc(std::string_view name) { return find_doc(trading_engine_method_docs, name); }

// A strategy's run on an engine: reset, bars from the data, the strategy's signals, the bar
// loop and the result; nullopt with the Python error pending when a conversion or the
// strategy fails (the engine stays reset).
std::optional<BacktestResult> run_strategy(BaseTradingEngine& engine, PyObject* strategy, PyObject* data) {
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

// The argument types below add overloads; the general ones stay visible beside them.
using py::from_py;

// The items of a list argument (list or a subclass), each held by a new reference, in order.
struct StrategyList {
    std::vector<Ref> items;
};

bool from_py(PyObject* object, StrategyList& out) {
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

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        double initial_capital = 100000.0;
        double commission = 0.0;
        double slippage = 0.0;
        double contract_size = 1.0;
        bool enable_dynamic_tp_sl = true;
        std::optional<ExitController> exit_controller;
        if (!constructor_parameters<TradingEngine>().parse(args, kwargs, initial_capital, commission, slippage,
                                                           contract_size, enable_dynamic_tp_sl, exit_controller)) {
            return nullptr;
        }
        return new_instance(type, TradingEngine(initial_capital, commission, slippage, contract_size,
                                                enable_dynamic_tp_sl, std::move(exit_controller)));
    });
}

PyObject* engine_execute_backtest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("TradingEngine", doc("execute_backtest"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Exclusive<TradingEngine>::take(self);
        PyObject* strategy = nullptr;
        PyObject* data = nullptr;
        if (!engine || !parameters.convert(matched, strategy, data)) {
            return nullptr;
        }
        auto result = run_strategy(engine->engine(), strategy, data);
        if (!result) {
            return nullptr;
        }
        return to_python(std::move(*result));
    });
}

PyObject* engine_run_with_signals(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("TradingEngine", doc("run_with_signals"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Exclusive<TradingEngine>::take(self);
        PyObject* data = nullptr;
        std::string signal_column = "signal";
        if (!engine || !parameters.convert(matched, data, signal_column)) {
            return nullptr;
        }
        engine->reset();
        auto bars = bridge::table_bars(data);
        if (!bars) {
            return nullptr;
        }
        auto signals = bridge::column_to_signals(data, signal_column);
        if (!signals) {
            return nullptr;
        }
        return to_python(signals->visit([&](auto values) { return engine->run_backtest_loop(bars->columns(), values); }));
    });
}

PyObject* engine_run_intrabar_backtest(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("TradingEngine", doc("run_intrabar_backtest"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Exclusive<TradingEngine>::take(self);
        PyObject* strategy = nullptr;
        PyObject* main_data = nullptr;
        std::optional<PyObject*> intrabar_data;
        if (!engine || !parameters.convert(matched, strategy, main_data, intrabar_data)) {
            return nullptr;
        }
        BaseTradingEngine& base = engine->engine();
        base.reset();
        auto main_bars = bridge::dataframe_to_bars(main_data);
        if (!main_bars) {
            return nullptr;
        }
        if (intrabar_data) {
            auto minute_bars = bridge::dataframe_to_bars(*intrabar_data);
            if (!minute_bars) {
                return nullptr;
            }
            build_intrabar_groups(base.intrabar_groups(), *main_bars, *minute_bars);
        }
        auto signals = bridge::call_strategy_signals(strategy, *main_bars);
        if (!signals) {
            return nullptr;
        }
        return to_python(run_intrabar_loop(base, *main_bars, *signals));
    });
}

PyObject* engine_run_multi_strategy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("TradingEngine", doc("run_multi_strategy"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Exclusive<TradingEngine>::take(self);
        StrategyList strategies;
        PyObject* data = nullptr;
        std::optional<std::vector<std::string>> names;
        std::optional<std::vector<double>> weights;
        if (!engine || !parameters.convert(matched, strategies, data, names, weights)) {
            return nullptr;
        }
        // Checked once up front so that bad data fails before names and weights are
        // checked; each strategy's run reads it again.
        if (!bridge::table_bars(data)) {
            return nullptr;
        }
        auto portfolio =
            PortfolioRun::prepare(engine->engine(), strategies.items.size(), std::move(names), std::move(weights));
        if (!portfolio) {
            const std::string_view text = multi_strategy_error_text(portfolio.error());
            PyErr_SetObject(PyExc_RuntimeError, Ref(to_py(text)).get());
            return nullptr;
        }
        for (const Ref& strategy : strategies.items) {
            BaseTradingEngine strategy_engine = portfolio->next_engine();
            auto result = run_strategy(strategy_engine, strategy.get(), data);
            if (!result) {
                return nullptr;
            }
            portfolio->join(std::move(*result));
        }
        return to_python(std::move(*portfolio).finish());
    });
}

PyObject* engine_set_exit_controller(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("TradingEngine", doc("set_exit_controller"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Exclusive<TradingEngine>::take(self);
        ExitController controller;
        if (!engine || !parameters.convert(matched, controller)) {
            return nullptr;
        }
        engine->set_exit_controller(std::move(controller));
        Py_RETURN_NONE;
    });
}

}  // namespace

const ClassDescription& PyClass<TradingEngine>::description() {
    static const ClassDescription description{
        .name = "TradingEngine",
        .doc = trading_engine_class_doc,
        .signature = "(initial_capital=100000.0, commission=0.0, slippage=0.0, contract_size=1.0, "
                     "enable_dynamic_tp_sl=True, exit_controller=None)",
        .constructor = engine_new,
        .methods =
            {
                method_entry(doc("execute_backtest"), as_method(engine_execute_backtest), with_arguments),
                method_entry(doc("run_with_signals"), as_method(engine_run_with_signals), with_arguments),
                method_entry(doc("run_intrabar_backtest"), as_method(engine_run_intrabar_backtest), with_arguments),
                method_entry(doc("run_multi_strategy"), as_method(engine_run_multi_strategy), with_arguments),
                method_entry(doc("reset"), no_argument_method<&TradingEngine::reset>, METH_NOARGS),
                method_entry(doc("generate_result"), no_argument_method<&TradingEngine::generate_result>, METH_NOARGS),
                method_entry(doc("set_exit_controller"), as_method(engine_set_exit_controller), with_arguments),
                method_entry(doc("remove_exit_controller"), no_argument_method<&TradingEngine::remove_exit_controller>,
                             METH_NOARGS),
                method_entry(doc("has_exit_controller"), no_argument_method<&TradingEngine::has_exit_controller>,
                             METH_NOARGS),
                method_entry(doc("get_exit_statistics"), no_argument_method<&TradingEngine::get_exit_statistics>,
                             METH_NOARGS),
                method_entry(doc("reset_exit_statistics"), no_argument_method<&TradingEngine::reset_exit_statistics>,
                             METH_NOARGS),
            },
    };
    return description;
}

}  // namespace vyr::py

#include "core/trading_engine_bindings.hpp"

#include "core/data_converter.hpp"
#include "core/exit_controller_bindings.hpp"
#include "core/types_bindings.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"

namespace vyr::py {
namespace {

const MethodDoc& doc(std::string_view name) { return find_doc(trading_engine_method_docs, name); }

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
        engine->reset();
        auto bars = bridge::dataframe_to_bars(data);
        if (!bars) {
            return nullptr;
        }
        auto signals = bridge::call_strategy_signals(strategy, *bars);
        if (!signals) {
            return nullptr;
        }
        return to_python(engine->run_backtest_loop(*bars, *signals));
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
        auto bars = bridge::dataframe_to_bars(data);
        if (!bars) {
            return nullptr;
        }
        auto raw = bridge::column_to_signals(data, signal_column);
        if (!raw) {
            return nullptr;
        }
        return to_python(engine->run_backtest_loop(*bars, *raw));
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

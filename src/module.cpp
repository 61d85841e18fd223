// The two module entry points of the library and the order of registration.
#include <Python.h>

#include "core/exit_controller_bindings.hpp"
#include "core/rl_environment_bindings.hpp"
#include "core/stability_bindings.hpp"
#include "core/trading_engine_bindings.hpp"
#include "core/types_bindings.hpp"
#include "dashboard/bindings.hpp"
#include "graph_analyzer/bindings.hpp"
#include "graph_backtester/bindings.hpp"
#include "python/module_support.hpp"

namespace {

using namespace vyr;
using namespace vyr::py;

bool init_vyr_module(PyObject* module) {
    const bool classes = add_class<TradingEngine>(module) && add_rl_environment_classes(module) &&
                         add_class<BacktestResult>(module) && add_class<TradeResult>(module) &&
                         add_class<MultiStrategyResult>(module) && add_class<StrategyResult>(module) &&
                         add_class<Bar>(module) && add_class<ExitReason>(module) && add_class<Position>(module) &&
                         add_class<EnhancedSignal>(module) && add_stability_classes(module) &&
                         add_class<ExitController>(module) && add_class<ExitRules>(module) &&
                         add_class<ExitStatistics>(module) && add_dashboard_classes(module) &&
                         add_graph_analyzer_classes(module);
    if (!classes) {
        return false;
    }
    PyObject* submodule = PyModule_New("graph_backtester");
    if (submodule == nullptr) {
        return false;
    }
    const bool ok = graph::init_graph_backtester_module(submodule) && add_submodule(module, submodule);
    Py_DECREF(submodule);
    return ok;
}

ModuleEntry vyr_entry{
    .definition = {PyModuleDef_HEAD_INIT, "vyr", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    .initialize = init_vyr_module,
};

ModuleEntry graph_backtester_entry{
    .definition = {PyModuleDef_HEAD_INIT, "graph_backtester", "Register Python module", 0, nullptr, nullptr,
                   nullptr, nullptr, nullptr},
    .initialize = graph::init_graph_backtester_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_vyr() { return enter_module(vyr_entry); }
PyMODINIT_FUNC PyInit_graph_backtester() { return enter_module(graph_backtester_entry); }

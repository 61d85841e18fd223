#include "core/stability_bindings.hpp"

#include <string>
#include <vector>

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"
#include "python/module_support.hpp"

namespace vyr::py {
namespace {

struct MethodDoc {
    const char* name;
    const char* signature;
    const char* doc;
};

constexpr MethodDoc run_simulation_doc{"run_simulation", "($self, trades, initial_capital, iterations)",
                                       "Run Monte Carlo simulation by shuffling trades with replacement"};
constexpr MethodDoc analyze_importance_doc{
    "analyze_importance", "($self, base_performance, variations)",
    "Calculate parameter importance base on performance variance\n"
    "variations: Map of ParamName -> List of Sharpe Ratios/Returns for that param's variations"};
constexpr MethodDoc get_windows_doc{"get_windows", "($self, total_len, train_size, test_size, step_size, anchored)",
                                    "Generate indices for walk-forward analysis windows"};
constexpr MethodDoc calculate_wfe_doc{
    "calculate_wfe", "($self, is_return, oos_return)",
    "Calculate Walk-Forward Efficiency (WFE)\n"
    "WFE = (Annualized Return Out-of-Sample) / (Annualized Return In-Sample)"};

// A result object, or the error as ValueError (MemoryError when it cannot be held).
template <class T>
PyObject* result_or_raise(StabilityResult<T>&& result) {
    if (!result) {
        const std::string text(stability_error_text(result.error()));
        PyErr_SetString(result.error() == StabilityError::TooLarge ? PyExc_MemoryError : PyExc_ValueError,
                        text.c_str());
        return nullptr;
    }
    if constexpr (PythonClass<T>) {
        return to_python(std::move(*result));
    } else {
        return to_py(*result);
    }
}

PyObject* run_simulation(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("MonteCarloEngine", run_simulation_doc);
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Shared<MonteCarloEngine>::take(self);
        std::vector<TradeResult> trades;
        double initial_capital = 0.0;
        std::uint64_t iterations = 0;
        if (!engine || !parameters.convert(matched, trades, initial_capital, iterations)) {
            return nullptr;
        }
        return result_or_raise(engine->run_simulation(trades, initial_capital, iterations));
    });
}

PyObject* analyze_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("SensitivityEngine", analyze_importance_doc);
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto engine = Shared<SensitivityEngine>::take(self);
        double base_performance = 0.0;
        ParameterVariations variations;
        if (!engine || !parameters.convert(matched, base_performance, variations)) {
            return nullptr;
        }
        return to_python(engine->analyze_importance(base_performance, variations));
    });
}

PyObject* get_windows(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("WalkForwardAnalyzer", get_windows_doc);
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<WalkForwardAnalyzer>::take(self);
        std::uint64_t total_len = 0;
        std::uint64_t train_size = 0;
        std::uint64_t test_size = 0;
        std::uint64_t step_size = 0;
        bool anchored = false;
        if (!analyzer || !parameters.convert(matched, total_len, train_size, test_size, step_size, anchored)) {
            return nullptr;
        }
        return result_or_raise(analyzer->get_windows(total_len, train_size, test_size, step_size, anchored));
    });
}

PyObject* calculate_wfe(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("WalkForwardAnalyzer", calculate_wfe_doc);
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<WalkForwardAnalyzer>::take(self);
        double is_return = 0.0;
        double oos_return = 0.0;
        if (!analyzer || !parameters.convert(matched, is_return, oos_return)) {
            return nullptr;
        }
        return to_py(analyzer->calculate_wfe(is_return, oos_return));
    });
}

}  // namespace

const ClassDescription& PyClass<MonteCarloEngine>::description() {
    static const ClassDescription description{
        .name = "MonteCarloEngine",
        .signature = "()",
        .constructor = field_constructor<MonteCarloEngine>,
        .methods = {method_entry(run_simulation_doc, as_method(run_simulation), with_arguments)},
    };
    return description;
}

const ClassDescription& PyClass<MonteCarloResult>::description() {
    using R = MonteCarloResult;
    static const ClassDescription description{
        .name = "MonteCarloResult",
        .attributes = {read_only<&R::iterations>("iterations"),
                       read_only<&R::equity_percentiles>("equity_percentiles"),
                       read_only<&R::risk_of_ruin>("risk_of_ruin"),
                       read_only<&R::max_drawdown_percentiles>("max_drawdown_percentiles")},
    };
    return description;
}

const ClassDescription& PyClass<WalkForwardAnalyzer>::description() {
    static const ClassDescription description{
        .name = "WalkForwardAnalyzer",
        .signature = "()",
        .constructor = field_constructor<WalkForwardAnalyzer>,
        .methods = {method_entry(get_windows_doc, as_method(get_windows), with_arguments),
                    method_entry(calculate_wfe_doc, as_method(calculate_wfe), with_arguments)},
    };
    return description;
}

const ClassDescription& PyClass<WfaWindow>::description() {
    using W = WfaWindow;
    static const ClassDescription description{
        .name = "WfaWindow",
        .attributes = {read_only<&W::train_start>("train_start"), read_only<&W::train_end>("train_end"),
                       read_only<&W::test_start>("test_start"), read_only<&W::test_end>("test_end")},
    };
    return description;
}

const ClassDescription& PyClass<SensitivityEngine>::description() {
    static const ClassDescription description{
        .name = "SensitivityEngine",
        .signature = "()",
        .constructor = field_constructor<SensitivityEngine>,
        .methods = {method_entry(analyze_importance_doc, as_method(analyze_importance), with_arguments)},
    };
    return description;
}

const ClassDescription& PyClass<SensitivityResult>::description() {
    using R = SensitivityResult;
    static const ClassDescription description{
        .name = "SensitivityResult",
        .attributes = {read_only<&R::importance_scores>("importance_scores"),
                       read_only<&R::performance_variance>("performance_variance")},
    };
    return description;
}

bool add_stability_classes(PyObject* module) {
    return add_class<MonteCarloEngine>(module) && add_class<MonteCarloResult>(module) &&
           add_class<WalkForwardAnalyzer>(module) && add_class<WfaWindow>(module) &&
           add_class<SensitivityEngine>(module) && add_class<SensitivityResult>(module);
}

}  // namespace vyr::py

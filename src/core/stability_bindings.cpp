/*
 * Registers the robustness engines and their result records as Python classes. Engine methods that
 * return a StabilityResult go through or_stability_error, so a returned error surfaces as a Python
 * exception. The result classes carry only a name and attributes built from their RecordFields, in
 * field order. analyze_importance and calculate_wfe return plain values and are bound without that
 * wrapper.
 */
#include "core/stability_bindings.hpp"

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/errors.hpp"
#include "python/methods.hpp"
#include "python/module_support.hpp"
#include "python/record_class.hpp"

namespace vyr::py {
namespace {

// The error as ValueError (MemoryError when the result cannot be held).
void raise_stability_error(StabilityError error) {
    // TooLarge means the result could not be held, so it maps to MemoryError. NoIterations and
    // NoStep are bad arguments and map to ValueError.
    raise_with_text(error == StabilityError::TooLarge ? PyExc_MemoryError : PyExc_ValueError,
                    stability_error_text(error));
}

// This is the answer handler of the methods that return a StabilityResult, and it hands an error
// to raise_stability_error.
constexpr auto or_stability_error = or_raise<raise_stability_error>;

}  // namespace

const ClassDescription& PyClass<MonteCarloEngine>::description() {
    static const ClassDescription description{
        .name = "MonteCarloEngine",
        .signature = "()",
        .constructor = value_constructor<MonteCarloEngine>,
        .methods = {method<&MonteCarloEngine::run_simulation, or_stability_error>(
            {"run_simulation", "($self, trades, initial_capital, iterations)",
             "Run Monte Carlo simulation by shuffling trades with replacement"})},
    };
    return description;
}

const ClassDescription& PyClass<MonteCarloResult>::description() {
    // The attribute names and order come from RecordFields<MonteCarloResult>: iterations,
    // equity_percentiles, risk_of_ruin and max_drawdown_percentiles.
    static const ClassDescription description{
        .name = record_name<MonteCarloResult>,
        .attributes = record_attributes<MonteCarloResult>(),
    };
    return description;
}

const ClassDescription& PyClass<WalkForwardAnalyzer>::description() {
    static const ClassDescription description{
        .name = "WalkForwardAnalyzer",
        .signature = "()",
        .constructor = value_constructor<WalkForwardAnalyzer>,
        .methods = {method<&WalkForwardAnalyzer::get_windows, or_stability_error>(
                        {"get_windows", "($self, total_len, train_size, test_size, step_size, anchored)",
                         "Generate indices for walk-forward analysis windows"}),
                    method<&WalkForwardAnalyzer::calculate_wfe>(
                        {"calculate_wfe", "($self, is_return, oos_return)",
                         "Calculate Walk-Forward Efficiency (WFE)\n"
                         "WFE = (Annualized Return Out-of-Sample) / (Annualized Return In-Sample)"})},
    };
    return description;
}

const ClassDescription& PyClass<WfaWindow>::description() {
    static const ClassDescription description{
        .name = record_name<WfaWindow>,
        .attributes = record_attributes<WfaWindow>(),
    };
    return description;
}

const ClassDescription& PyClass<SensitivityEngine>::description() {
    static const ClassDescription description{
        .name = "SensitivityEngine",
        .signature = "()",
        .constructor = value_constructor<SensitivityEngine>,
        .methods = {method<&SensitivityEngine::analyze_importance>(
            {"analyze_importance", "($self, base_performance, variations)",
             "Calculate parameter importance base on performance variance\n"
             "variations: Map of ParamName -> List of Sharpe Ratios/Returns for that param's variations"})},
    };
    return description;
}

const ClassDescription& PyClass<SensitivityResult>::description() {
    static const ClassDescription description{
        .name = record_name<SensitivityResult>,
        .attributes = record_attributes<SensitivityResult>(),
    };
    return description;
}

bool add_stability_classes(PyObject* module) {
    // && stops at the first class that fails to register, leaving the later ones out of the
    // module.
    return add_class<MonteCarloEngine>(module) && add_class<MonteCarloResult>(module) &&
           add_class<WalkForwardAnalyzer>(module) && add_class<WfaWindow>(module) &&
           add_class<SensitivityEngine>(module) && add_class<SensitivityResult>(module);
}

}  // namespace vyr::py

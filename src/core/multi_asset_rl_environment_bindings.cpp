/*
 * Describes the Python class of MultiAssetRLEnvironment: a value constructor taking the C++
 * constructor's parameters, and six methods bound to members. reset converts through reset_answer,
 * step raises through raise_rl_failure on failure and otherwise converts with step_to_py, and the
 * graph observation goes through graph_to_py.
 */
#include "core/multi_asset_rl_environment_bindings.hpp"

#include <string>
#include <vector>

#include "core/rl_environment_bindings.hpp"
#include "python/constructor.hpp"
#include "python/data_converter_bindings.hpp"

namespace vyr::py {

const ClassDescription& PyClass<MultiAssetRLEnvironment>::description() {
    using E = MultiAssetRLEnvironment;
    // A function-local static, built on the first call, so every call returns the same
    // description.
    static const ClassDescription description{
        .name = "MultiAssetRLEnvironment",
        .signature = "(symbols, initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, "
                     "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)",
        .constructor = value_constructor<E, std::vector<std::string>, double, double, double, std::uint64_t,
                                         RewardType, double, double>,
        .methods =
            {
                method<&E::load_data>({"load_data", "($self, symbol, data)", ""}),
                method<&E::reset, reset_answer>({"reset", "($self)", ""}),
                method<&E::step, or_raise<raise_rl_failure, step_to_py>>({"step", "($self, actions)", ""}),
                method<&E::calculate_reward>({"calculate_reward", "($self, current_return)", ""}),
                method<&E::get_observation>({"get_observation", "($self)", ""}),
                method<&E::get_graph_observation, graph_to_py>({"get_graph_observation", "($self)", ""}),
            },
    };
    return description;
}

}  // namespace vyr::py

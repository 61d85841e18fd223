// Python classes of the reinforcement-learning environments and their registration.
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <vector>

#include "core/rl_environment.hpp"
#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/class_registry.hpp"
#include "python/enumeration.hpp"

VYR_PY_CLASS(vyr::RLEnvironment);
VYR_PY_CLASS(vyr::RewardType);

template <>
struct vyr::py::EnumNames<vyr::RewardType> {
    static constexpr auto& names = vyr::reward_type_names;
};

namespace vyr::py {

// Adds RLEnvironment, MultiAssetRLEnvironment and RewardType, in the module's order of registration.
bool add_rl_environment_classes(PyObject* module);

// Conversions both environments share; none fails except as an internal fault.
PyObject* observation_to_py(const std::vector<double>& observation);
PyObject* graph_to_py(const GraphObservation& graph);
// (observation, reward, terminated, False, info).
PyObject* step_to_py(const StepResult& result);
// (observation, {}).
PyObject* reset_to_py(const std::vector<double>& observation);

// Sets ValueError with the failure's message; returns null.
PyObject* raise_rl_failure(const RlFailure& failure);

// The answer of reset(): (observation, {}), or the failure as ValueError.
PyObject* reset_answer(const std::expected<std::vector<double>, RlFailure>& observation);

// calculate_reward(current_return) of either environment, under a shared borrow.
template <class Environment>
PyObject* calculate_reward_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters(std::string(class_name<Environment>()) + ".calculate_reward()",
                                           "($self, current_return)");
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto environment = Shared<Environment>::take(self);
        double current_return = 0.0;
        if (!environment || !parameters.convert(matched, current_return)) {
            return nullptr;
        }
        return to_py(environment->calculate_reward(current_return));
    });
}

}  // namespace vyr::py

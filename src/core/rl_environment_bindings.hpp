// Python classes of the reinforcement-learning environments and their registration.
#pragma once

#include <Python.h>

#include <vector>

#include "core/rl_environment.hpp"
#include "python/class_registry.hpp"
#include "python/enumeration.hpp"
#include "python/methods.hpp"

VYR_PY_CLASS(vyr::RLEnvironment);
VYR_PY_CLASS(vyr::RewardType);

template <>
struct vyr::py::EnumNames<vyr::RewardType> {
    static constexpr auto& names = vyr::reward_type_names;
};

namespace vyr::py {

// Adds RLEnvironment, MultiAssetRLEnvironment and RewardType, in the module's order of registration.
[[nodiscard]] bool add_rl_environment_classes(PyObject* module);

// Conversions both environments share; none fails except as an internal fault.
[[nodiscard]] PyObject* graph_to_py(const GraphObservation& graph);
// (observation, reward, terminated, False, info).
[[nodiscard]] PyObject* step_to_py(const StepResult& result);
// (observation, {}).
[[nodiscard]] PyObject* reset_to_py(const std::vector<double>& observation);

// Sets ValueError with the failure's message.
void raise_rl_failure(const RlFailure& failure);

// The answer of reset(): (observation, {}), or the failure as ValueError.
inline constexpr auto reset_answer = or_raise<raise_rl_failure, reset_to_py>;

}  // namespace vyr::py

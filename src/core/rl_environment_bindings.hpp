// Registration of this subsystem's Python classes in the module vyr.
#pragma once

#include <Python.h>

namespace vyr::py {

// Adds RLEnvironment, MultiAssetRLEnvironment and RewardType, in the module's order of registration.
bool add_rl_environment_classes(PyObject* module);

}  // namespace vyr::py

// Python classes of the robustness tools and their registration in the module vyr.
#pragma once

#include <Python.h>

#include "core/stability.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::MonteCarloEngine);
VYR_PY_CLASS(vyr::MonteCarloResult);
VYR_PY_CLASS(vyr::WalkForwardAnalyzer);
VYR_PY_CLASS(vyr::WfaWindow);
VYR_PY_CLASS(vyr::SensitivityEngine);
VYR_PY_CLASS(vyr::SensitivityResult);

namespace vyr::py {

// Adds MonteCarloEngine, MonteCarloResult, WalkForwardAnalyzer, WfaWindow, SensitivityEngine and SensitivityResult, in the module's order of registration.
[[nodiscard]] bool add_stability_classes(PyObject* module);

}  // namespace vyr::py

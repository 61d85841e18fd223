// Registration of this subsystem's Python classes in the module vyr.
#pragma once

#include <Python.h>

namespace vyr::py {

// Adds MonteCarloEngine, MonteCarloResult, WalkForwardAnalyzer, WfaWindow, SensitivityEngine and SensitivityResult, in the module's order of registration.
bool add_stability_classes(PyObject* module);

}  // namespace vyr::py

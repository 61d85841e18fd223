// Registration of this subsystem's Python classes in the module vyr.
#pragma once

#include <Python.h>

namespace vyr::py {

// Adds DashboardGenerator to TradeStatistics, in the module's order of registration.
[[nodiscard]] bool add_dashboard_classes(PyObject* module);

}  // namespace vyr::py

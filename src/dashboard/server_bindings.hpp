// DashboardGenerator.plot: serves a dashboard result until Ctrl+C.
#pragma once

#include <Python.h>

namespace vyr::py {

inline constexpr const char* plot_signature =
    "($self, dashboard_result, port=8000, auto_open=True, *, host=\"127.0.0.1\")";

// The method routine of DashboardGenerator.plot: plot_signature.
PyObject* dashboard_generator_plot(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vyr::py

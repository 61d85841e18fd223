// DashboardGenerator.plot: serves a dashboard result until Ctrl+C.
#pragma once

#include <Python.h>

namespace vyr::py {

// The method routine of DashboardGenerator.plot(dashboard_result, port=8000, auto_open=True).
PyObject* dashboard_generator_plot(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vyr::py

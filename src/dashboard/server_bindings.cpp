#include "dashboard/server_bindings.hpp"

namespace vyr::py {

PyObject* dashboard_generator_plot(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "the dashboard server is not built yet");
    return nullptr;
}

}  // namespace vyr::py

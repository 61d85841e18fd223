#include "dashboard/bindings.hpp"

namespace vyr::py {

bool add_dashboard_classes(PyObject*) { return true; }

}  // namespace vyr::py

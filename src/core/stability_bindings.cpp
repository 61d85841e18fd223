#include "core/stability_bindings.hpp"

namespace vyr::py {

bool add_stability_classes(PyObject*) { return true; }

}  // namespace vyr::py

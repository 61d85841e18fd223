#include "core/rl_environment_bindings.hpp"

namespace vyr::py {

bool add_rl_environment_classes(PyObject*) { return true; }

}  // namespace vyr::py

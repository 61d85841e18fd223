// Python exceptions whose texts are made in C++.
#pragma once

#include <Python.h>

#include <string_view>

namespace vyr::py {

// Sets a pending exception of the given type whose text is message (ill-formed UTF-8 replaced).
void raise_with_text(PyObject* type, std::string_view message);

}  // namespace vyr::py

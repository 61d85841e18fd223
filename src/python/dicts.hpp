// Filling Python dicts from C++.
#pragma once

#include <Python.h>

#include <string_view>

namespace vyr::py {

// Sets dict[key] = value, taking the new reference value; a failure is an internal fault.
void set_dict_item(PyObject* dict, std::string_view key, PyObject* value);

}  // namespace vyr::py

/*
 * Stores a value in a dict under a str key, taking ownership of the value at once so it is
 * released on every path.
 */
#include "python/dicts.hpp"

#include "python/convert.hpp"
#include "python/fault.hpp"
#include "python/ref.hpp"

namespace vyr::py {

void set_dict_item(PyObject* dict, std::string_view key, PyObject* value) {
    Ref owned(value);
    Ref name(to_py(key));
    if (PyDict_SetItem(dict, name.get(), owned.get()) < 0) fault("could not fill a dict");
}

}  // namespace vyr::py

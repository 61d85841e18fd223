/*
 * Converts a Python str to a FileName by encoding it with the filesystem encoding; any other
 * object is refused with a type error.
 */
#include "python/file_name.hpp"

#include "python/convert.hpp"
#include "python/ref.hpp"

namespace vyr::py {

bool from_py(PyObject* object, FileName& out) {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, "str");
        return false;
    }
    const Ref bytes(PyUnicode_EncodeFSDefault(object));
    if (!bytes) {
        return false;
    }
    // The length comes from the bytes object, so embedded NUL bytes are kept.
    out.path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

}  // namespace vyr::py

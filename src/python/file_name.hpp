// File names passed from Python.
#pragma once

#include <Python.h>

#include <string>

namespace vyr::py {

// A file name given as a str, in the bytes the operating system sees: encoded as the
// interpreter's own file functions encode it (os.fsencode), so a name that os.listdir gave
// with surrogate escapes (a name that is not UTF-8) stands for the same file.
struct FileName {
    std::string path;
};

// Only a str is a file name; other objects are refused as for any text argument.
[[nodiscard]] bool from_py(PyObject* object, FileName& out);

}  // namespace vyr::py

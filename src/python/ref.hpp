// An owned reference to a Python object, released on every path.
#pragma once

#include <Python.h>

#include <utility>

namespace vyr::py {

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : object_(owned) {}  // takes a new reference (may be null)
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace vyr::py

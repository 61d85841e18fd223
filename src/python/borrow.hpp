// Shared and exclusive borrows of the record inside an object, ended on every path.
#pragma once

#include <Python.h>

#include <utility>

#include "python/class_registry.hpp"

namespace vyr::py {

// Sets TypeError "'<type>' object cannot be converted to '<class>'".
void raise_class_error(PyObject* object, const char* class_name);
void raise_already_mutably_borrowed();
void raise_already_borrowed();

template <class Record>
[[nodiscard]] bool is_instance(PyObject* object) {
    PyTypeObject* type = type_object<Record>();
    return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

template <class Record>
[[nodiscard]] bool check_class(PyObject* object) {
    if (is_instance<Record>(object)) [[likely]] {
        return true;
    }
    raise_class_error(object, class_name<Record>());
    return false;
}

template <class Record, bool Exclusive>
class Borrow {
public:
    // Borrows object as Record; on failure the borrow is empty and the error is pending.
    [[nodiscard]] static Borrow take(PyObject* object) {
        if (!check_class<Record>(object)) {
            return Borrow();
        }
        return take_unchecked(object);
    }

    // For callers that know the object's class already (attribute routines).
    [[nodiscard]] static Borrow take_unchecked(PyObject* object) {
        auto* o = reinterpret_cast<Object<Record>*>(object);
        if constexpr (Exclusive) {
            if (o->borrow != 0) {
                raise_already_borrowed();
                return Borrow();
            }
            o->borrow = -1;
        } else {
            if (o->borrow == -1) {
                raise_already_mutably_borrowed();
                return Borrow();
            }
            ++o->borrow;
        }
        Py_INCREF(object);
        return Borrow(o);
    }

    Borrow(Borrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    Borrow(const Borrow&) = delete;
    ~Borrow() { release(); }

    explicit operator bool() const { return object_ != nullptr; }
    auto& operator*() const { return access(); }
    auto* operator->() const { return &access(); }
    PyObject* object() const { return reinterpret_cast<PyObject*>(object_); }

private:
    Borrow() = default;
    explicit Borrow(Object<Record>* object) : object_(object) {}

    decltype(auto) access() const {
        if constexpr (Exclusive) {
            return static_cast<Record&>(object_->record);
        } else {
            return static_cast<const Record&>(object_->record);
        }
    }

    void release() {
        if (object_ == nullptr) {
            return;
        }
        if constexpr (Exclusive) {
            object_->borrow = 0;
        } else {
            --object_->borrow;
        }
        Py_DECREF(reinterpret_cast<PyObject*>(std::exchange(object_, nullptr)));
    }

    Object<Record>* object_ = nullptr;
};

template <class Record>
using Shared = Borrow<Record, false>;
template <class Record>
using Exclusive = Borrow<Record, true>;

// Copies the record out of object; false with the error pending when it cannot.
template <class Record>
[[nodiscard]] bool from_python(PyObject* object, Record& out) {
    Shared<Record> borrowed = Shared<Record>::take(object);
    if (!borrowed) {
        return false;
    }
    out = *borrowed;
    return true;
}

}  // namespace vyr::py

// The class registry: every Python class is one ClassDescription, turned into a
// type object by one builder the first time the class is needed, then kept.
#pragma once

#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/fault.hpp"

namespace vyr::py {

// The documentation of an attribute.
struct Doc {
    const char* name;
    const char* doc = "";
};

// A method of a class or a function of a module (python/methods.hpp makes them).
struct MethodEntry {
    const char* name;
    PyCFunction function;
    int flags;              // METH_NOARGS or METH_VARARGS | METH_KEYWORDS, plus METH_STATIC
    const char* signature;  // text signature, e.g. "($self, reason)"
    const char* doc;        // documentation after the signature; may be empty
};

// The interpreter's definitions of a list of rows, each documented as
// "name(signature)\n--\n\ntext" (the form the interpreter reads the text signature
// from), then the empty definition that ends a type's method list.
struct MethodTable {
    MethodTable() = default;
    explicit MethodTable(std::span<const MethodEntry> rows);
    MethodTable(const MethodTable&) = delete;  // the definitions point into docs
    MethodTable& operator=(const MethodTable&) = delete;

    std::vector<std::string> docs;
    std::vector<PyMethodDef> definitions;
};

struct ClassMember {
    const char* name;
    long value;
};

struct ClassDescription {
    const char* name;
    const char* doc = "";
    const char* signature = nullptr;  // constructor text signature; set exactly when constructor is
    newfunc constructor = nullptr;
    std::vector<PyGetSetDef> attributes = {};
    std::vector<MethodEntry> methods = {};
    // Class attributes of enumerations: members made by make_member(type, value).
    std::vector<ClassMember> members = {};
    PyObject* (*make_member)(PyTypeObject* type, long value) = nullptr;
    reprfunc repr = nullptr;
    unaryfunc to_int = nullptr;
    richcmpfunc compare = nullptr;
};

// Per-class build state, process-wide; filled once and never emptied.
struct TypeHolder {
    PyTypeObject* type = nullptr;
    bool doc_composed = false;
    bool members_set = false;
    bool setting_members = false;
    std::string full_name;
    std::string doc;
    std::unique_ptr<MethodTable> methods;
    std::vector<PyGetSetDef> attributes;
};

struct InstanceLayout {
    Py_ssize_t size;
    destructor release;
};

// Returns the class's type object, building it first; on failure returns null with
// RuntimeError "An error occurred while initializing class <name>" pending.
[[nodiscard]] PyTypeObject* try_build_type(const ClassDescription& description, TypeHolder& holder, InstanceLayout layout);

// As try_build_type, but a failure is printed and becomes an internal fault.
[[nodiscard]] PyTypeObject* build_type(const ClassDescription& description, TypeHolder& holder, InstanceLayout layout);

// Specialised once per record type by VYR_PY_CLASS.
template <class Record>
struct PyClass;

template <class Record>
inline TypeHolder type_holder{};

// The instance layout of every class: header, record by value, borrow flag.
template <class Record>
struct Object {
    PyObject_HEAD
    Record record;
    Py_ssize_t borrow;  // 0 free, n > 0 shared borrows, -1 exclusive
};

template <class Record>
void release_instance(PyObject* self) {
    auto* object = reinterpret_cast<Object<Record>*>(self);
    object->record.~Record();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <class Record>
[[nodiscard]] constexpr InstanceLayout layout_of() {
    return {static_cast<Py_ssize_t>(sizeof(Object<Record>)), &release_instance<Record>};
}

template <class Record>
[[nodiscard]] PyTypeObject* type_object() {
    TypeHolder& holder = type_holder<Record>;
    if (holder.type != nullptr && (holder.members_set || holder.setting_members)) [[likely]] {
        return holder.type;
    }
    return build_type(PyClass<Record>::description(), holder, layout_of<Record>());
}

template <class Record>
[[nodiscard]] PyTypeObject* try_type_object() {
    return try_build_type(PyClass<Record>::description(), type_holder<Record>, layout_of<Record>());
}

template <class Record>
[[nodiscard]] const char* class_name() {
    return PyClass<Record>::description().name;
}

// Allocates an instance of type owning record; null with the Python error set on failure.
template <class Record>
[[nodiscard]] PyObject* new_instance(PyTypeObject* type, Record record) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return nullptr;
    }
    auto* object = reinterpret_cast<Object<Record>*>(self);
    new (&object->record) Record(std::move(record));
    object->borrow = 0;
    return self;
}

// A new object of the record's class owning the record; failure is an internal fault.
template <class Record>
[[nodiscard]] PyObject* to_python(Record record) {
    return checked(new_instance(type_object<Record>(), std::move(record)));
}

template <class Record>
[[nodiscard]] Record& record_of(PyObject* self) {
    return reinterpret_cast<Object<Record>*>(self)->record;
}

}  // namespace vyr::py

// Declares that Record has a Python class; its description() is defined in a bindings file.
#define VYR_PY_CLASS(Record)                                             \
    template <>                                                          \
    struct vyr::py::PyClass<Record> {                                    \
        static const ::vyr::py::ClassDescription& description();        \
    }

// Method-table rows and parameter lists built from one documented signature.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/class_registry.hpp"
#include "python/fault.hpp"

namespace vyr::py {

// A method row: its name, signature and documentation come from a documentation table
// row (anything with name, signature and doc members).
template <class Doc>
MethodEntry method_entry(const Doc& doc, PyCFunction function, int flags) {
    return {doc.name, function, flags, doc.signature, doc.doc};
}

template <class Function>
PyCFunction as_method(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

inline constexpr int with_arguments = METH_VARARGS | METH_KEYWORDS;

// The parameter list of a documented method: "<Class>.<name>()" and its signature.
template <class Doc>
Parameters method_parameters(const char* class_name, const Doc& doc) {
    return Parameters(std::string(class_name) + "." + doc.name + "()", doc.signature);
}

// The row of a documentation table with that name; a missing name is an internal fault.
template <class Table>
const auto& find_doc(const Table& table, std::string_view name) {
    for (const auto& row : table) {
        if (name == row.name) {
            return row;
        }
    }
    fault("no documentation row named " + std::string(name));
}

template <class M>
struct method_traits;

template <class Result, class Record>
struct method_traits<Result (Record::*)() const> {
    using record = Record;
    static constexpr bool changes = false;
};

template <class Result, class Record>
struct method_traits<Result (Record::*)() const noexcept> : method_traits<Result (Record::*)() const> {};

template <class Result, class Record>
struct method_traits<Result (Record::*)()> {
    using record = Record;
    static constexpr bool changes = true;
};

template <class Result, class Record>
struct method_traits<Result (Record::*)() noexcept> : method_traits<Result (Record::*)()> {};

// A method without arguments: a const member function reads under a shared borrow,
// any other changes under an exclusive one; a void result is None. Convert, when given,
// turns the result into the Python answer (or null with the error set).
template <auto Method, auto Convert = nullptr>
PyObject* no_argument_method(PyObject* self, PyObject*) {
    using Traits = method_traits<decltype(Method)>;
    return guard([&]() -> PyObject* {
        auto borrowed = Borrow<typename Traits::record, Traits::changes>::take(self);
        if (!borrowed) {
            return nullptr;
        }
        using Result = decltype(((*borrowed).*Method)());
        if constexpr (!std::is_null_pointer_v<decltype(Convert)>) {
            return Convert(((*borrowed).*Method)());
        } else if constexpr (std::is_void_v<Result>) {
            ((*borrowed).*Method)();
            Py_RETURN_NONE;
        } else if constexpr (PythonClass<std::remove_cvref_t<Result>>) {
            return to_python(std::remove_cvref_t<Result>(((*borrowed).*Method)()));
        } else {
            return to_py(((*borrowed).*Method)());
        }
    });
}

}  // namespace vyr::py

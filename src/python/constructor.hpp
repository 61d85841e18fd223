// A constructor that fills the record's fields from the arguments, in the
// order of the class's text signature.
#pragma once

#include <Python.h>

#include <string>

#include "python/arguments.hpp"
#include "python/boundary.hpp"

namespace vyr::py {

template <class Record>
const Parameters& constructor_parameters() {
    static const Parameters parameters(std::string(class_name<Record>()) + ".__new__()",
                                       PyClass<Record>::description().signature);
    return parameters;
}

template <class Record, auto... Members>
PyObject* field_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        Record record{};
        if (!constructor_parameters<Record>().parse(args, kwargs, (record.*Members)...)) {
            return nullptr;
        }
        return new_instance(type, std::move(record));
    });
}

}  // namespace vyr::py

// Constructors: from the class's text signature to a record, three ways.
//   record_constructor<R>             fills the declared fields the signature names
//   value_constructor<R, Args...>     calls R(Args...) with the converted arguments
//   made_constructor<R, Make, Raise>  calls Make(...) with the converted arguments
// An absent argument whose default is None or ... leaves its field or argument at
// its initial value; a literal default converts as if given.
#pragma once

#include <Python.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/record_fields.hpp"
#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/methods.hpp"

namespace vyr::py {

template <class Record>
[[nodiscard]] const Parameters& constructor_parameters() {
    static const Parameters parameters(std::string(class_name<Record>()) + ".__new__()",
                                       PyClass<Record>::description().signature);
    return parameters;
}

// The field of each constructor parameter, by name; a name that is no field is an internal fault.
template <DeclaredRecord Record>
[[nodiscard]] std::vector<std::size_t> constructor_fields() {
    const Parameters& parameters = constructor_parameters<Record>();
    std::vector<std::size_t> fields;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const auto index = field_named<Record>(parameters.name(i));
        if (!index) {
            fault("no field " + parameters.name(i) + " in " + class_name<Record>());
        }
        fields.push_back(*index);
    }
    return fields;
}

// Finish, when given, settles the record (Finish(Record&)) before it is stored.
template <DeclaredRecord Record, auto Finish = nullptr>
PyObject* record_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const std::vector<std::size_t> fields = constructor_fields<Record>();
        const Parameters& parameters = constructor_parameters<Record>();
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        Record record{};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto convert = [&](auto& field) {
                if constexpr (requires(PyObject* object) { from_py(object, field); }) {
                    return parameters.convert_at(matched, i, field);
                } else {
                    fault("the field " + parameters.name(i) + " cannot be given from Python");
                    return false;
                }
            };
            if (!visit_field(record, fields[i], convert)) {
                return nullptr;
            }
        }
        if constexpr (!std::is_null_pointer_v<decltype(Finish)>) {
            Finish(record);
        }
        return new_instance(type, std::move(record));
    });
}

// Make(args...) called with the converted arguments: a function that answers the record,
// or a std::expected of it whose error Raise(error) makes pending.
template <class Record, auto Make, auto Raise = nullptr>
PyObject* made_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using Shape = call_shape<Make, false>;
    return guard([&]() -> PyObject* {
        const Parameters& parameters = constructor_parameters<Record>();
        if (parameters.size() != Shape::arity) {
            fault(std::string("the signature of ") + class_name<Record>() + " does not match its constructor");
        }
        typename Shape::storage arguments{};
        if (!std::apply([&](auto&... a) { return parameters.parse(args, kwargs, a...); }, arguments)) {
            return nullptr;
        }
        auto made = call_without_self<Make>(arguments);
        if constexpr (std::is_null_pointer_v<decltype(Raise)>) {
            return new_instance(type, std::move(made));
        } else {
            if (!made) {
                Raise(made.error());
                return nullptr;
            }
            return new_instance(type, std::move(*made));
        }
    });
}

template <class Record, class... Args>
[[nodiscard]] Record construct(Args... args) {
    return Record(std::move(args)...);
}

template <class Record, class... Args>
inline constexpr auto value_constructor = &made_constructor<Record, construct<Record, Args...>>;

}  // namespace vyr::py

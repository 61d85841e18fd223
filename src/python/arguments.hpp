// Matching a call's arguments against a parameter list with the interpreter's
// messages, then converting them in parameter order. The text signature states
// the parameters once: their names, and their defaults as Python literals.
#pragma once

#include <Python.h>

#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/ref.hpp"

namespace vyr::py {

// Rewords a pending exception of exactly TypeError as "argument '<name>': <text>",
// keeping its cause; other exceptions stay as they are.
void name_type_error(const char* name);

inline constexpr std::size_t max_parameters = 16;

// The matched arguments, one borrowed reference per parameter: the argument given,
// else the object of its literal default (held in defaults), else null.
struct Matched {
    std::array<PyObject*, max_parameters> slots{};
    std::array<Ref, max_parameters> defaults{};
};

// How an argument of type T is converted: by from_py, a TypeError then named after
// the parameter. Specialise for a type whose conversion words its errors itself.
template <class T>
struct ArgumentConversion {
    [[nodiscard]] static bool convert(PyObject* object, T& out) { return from_py(object, out); }
    static constexpr bool names_errors = true;
};

// What an argument converts into before the call: a copy of the value, a vector for
// a span, a string for a string_view.
template <class T>
struct argument_storage {
    using type = std::remove_cvref_t<T>;
};
template <class T, std::size_t N>
struct argument_storage<std::span<const T, N>> {
    using type = std::vector<T>;
};
template <>
struct argument_storage<std::string_view> {
    using type = std::string;
};

template <class Tuple>
struct storage_of;
template <class... Args>
struct storage_of<std::tuple<Args...>> {
    using type = std::tuple<typename argument_storage<Args>::type...>;
};

// Each item of a text signature such as "($self, a, b=1.0, *, c=None)", in order, with
// its leading spaces dropped and empty items skipped: a parameter ("b=1.0"), the "$self"
// marker or the bare "*" that makes the parameters after it keyword-only.
template <class Visit>
constexpr void for_each_signature_item(std::string_view signature, Visit&& visit) {
    if (signature.starts_with('(')) {
        signature.remove_prefix(1);
    }
    if (signature.ends_with(')')) {
        signature.remove_suffix(1);
    }
    while (!signature.empty()) {
        const std::size_t comma = signature.find(',');
        std::string_view item = signature.substr(0, comma);
        signature = comma == std::string_view::npos ? std::string_view() : signature.substr(comma + 1);
        while (item.starts_with(' ')) {
            item.remove_prefix(1);
        }
        if (!item.empty()) {
            visit(item);
        }
    }
}

[[nodiscard]] constexpr bool is_parameter_item(std::string_view item) { return !item.starts_with('$') && item != "*"; }

// How many parameters a text signature names.
[[nodiscard]] constexpr std::size_t parameter_count(std::string_view signature) {
    std::size_t count = 0;
    for_each_signature_item(signature, [&](std::string_view item) { count += is_parameter_item(item) ? 1 : 0; });
    return count;
}

class Parameters {
public:
    // function: the full name used in messages, e.g. "ExitController.__new__()".
    // signature: the text signature, e.g. "($self, rules, weight=1.0)"; names are
    // read from it, parameters without a default are required, and those after a
    // bare "*" are keyword-only. A default is None or ... (the argument stays absent:
    // its output keeps its value), True, False, a number or a "string" (an absent
    // argument converts from that value).
    Parameters(std::string function, const char* signature);

    [[nodiscard]] bool match(PyObject* args, PyObject* kwargs, Matched& matched) const;

    // Converts each present argument into its output, in parameter order.
    template <class... Out>
    [[nodiscard]] bool convert(const Matched& matched, Out&... out) const {
        static_assert(sizeof...(Out) <= max_parameters);
        return convert_each(matched, std::index_sequence_for<Out...>{}, out...);
    }

    // Converts the argument of parameter i, when present, into out.
    template <class Out>
    [[nodiscard]] bool convert_at(const Matched& matched, std::size_t i, Out& out) const {
        PyObject* value = matched.slots[i];
        if (value == nullptr || ArgumentConversion<Out>::convert(value, out)) {
            return true;
        }
        if constexpr (ArgumentConversion<Out>::names_errors) {
            name_type_error(names_[i].c_str());
        }
        return false;
    }

    template <class... Out>
    [[nodiscard]] bool parse(PyObject* args, PyObject* kwargs, Out&... out) const {
        Matched matched;
        return match(args, kwargs, matched) && convert(matched, out...);
    }

    [[nodiscard]] std::size_t size() const { return names_.size(); }
    [[nodiscard]] const std::string& name(std::size_t i) const { return names_[i]; }

private:
    template <std::size_t... I, class... Out>
    [[nodiscard]] bool convert_each(const Matched& matched, std::index_sequence<I...>, Out&... out) const {
        return (convert_at(matched, I, out) && ...);
    }

    std::string function_;
    std::vector<std::string> names_;
    std::vector<std::string> defaults_;  // per parameter: its literal default, or empty
    std::size_t required_ = 0;
    std::size_t positional_ = 0;  // how many may be given by position
};

}  // namespace vyr::py

// Matching a call's arguments against a parameter list with the interpreter's
// messages, then converting them in parameter order.
#pragma once

#include <Python.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "python/convert.hpp"

namespace vyr::py {

// Rewords a pending exception of exactly TypeError as "argument '<name>': <text>",
// keeping its cause; other exceptions stay as they are.
void name_type_error(const char* name);

inline constexpr std::size_t max_parameters = 16;

// The matched arguments, one borrowed reference (or null when absent) per parameter.
struct Matched {
    std::array<PyObject*, max_parameters> slots{};
};

class Parameters {
public:
    // function: the full name used in messages, e.g. "ExitController.__new__()".
    // signature: the text signature, e.g. "($self, rules, weight=1.0)"; names are
    // read from it, parameters without a default are required, and those after a
    // bare "*" are keyword-only.
    Parameters(std::string function, const char* signature);

    bool match(PyObject* args, PyObject* kwargs, Matched& matched) const;

    // Converts each present argument into its output, in parameter order.
    template <class... Out>
    bool convert(const Matched& matched, Out&... out) const {
        static_assert(sizeof...(Out) <= max_parameters);
        return convert_each(matched, std::index_sequence_for<Out...>{}, out...);
    }

    template <class... Out>
    bool parse(PyObject* args, PyObject* kwargs, Out&... out) const {
        Matched matched;
        return match(args, kwargs, matched) && convert(matched, out...);
    }

    std::size_t size() const { return names_.size(); }

private:
    template <std::size_t... I, class... Out>
    bool convert_each(const Matched& matched, std::index_sequence<I...>, Out&... out) const {
        return (convert_one(matched.slots[I], names_[I].c_str(), out) && ...);
    }

    template <class Out>
    static bool convert_one(PyObject* value, const char* name, Out& out) {
        if (value == nullptr) {
            return true;
        }
        if (from_py(value, out)) {
            return true;
        }
        name_type_error(name);
        return false;
    }

    std::string function_;
    std::vector<std::string> names_;
    std::size_t required_ = 0;
    std::size_t positional_ = 0;  // how many may be given by position
};

}  // namespace vyr::py

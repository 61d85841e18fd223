// Method rows made from the C++ function they call. A row states the Python name, the
// text signature (parameter names and defaults) and the documentation once; the entry
// point is deduced from the function's own signature:
//
//   method<&Engine::run>({"run", "($self, bars, weight=1.0)", "Runs the bars"})
//
// catches C++ exceptions, matches the arguments against the row's signature, borrows
// self (shared for a const member function or a const Record& first parameter,
// exclusive otherwise), converts each argument to its parameter's type, calls, and
// converts the answer. static_method<Class, &f> makes a row without self, function<&f>
// a module function; both are documented the same way. A signature that names other
// than the function's parameters fails to compile.
#pragma once

#include <Python.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/class_registry.hpp"
#include "python/fault.hpp"

namespace vyr::py {

template <class Function>
[[nodiscard]] PyCFunction as_method(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

inline constexpr int with_arguments = METH_VARARGS | METH_KEYWORDS;

// ---- the shape of a C++ function called from Python

template <class F>
struct function_shape;

template <class Result, class... Args>
struct function_shape<Result (*)(Args...)> {
    using result = Result;
    using arguments = std::tuple<Args...>;
};

template <class Result, class... Args>
struct function_shape<Result (*)(Args...) noexcept> : function_shape<Result (*)(Args...)> {};

// Member functions read as free functions taking the object first.
template <class Result, class C, class... Args>
struct function_shape<Result (C::*)(Args...)> : function_shape<Result (*)(C&, Args...)> {};
template <class Result, class C, class... Args>
struct function_shape<Result (C::*)(Args...) noexcept> : function_shape<Result (*)(C&, Args...)> {};
template <class Result, class C, class... Args>
struct function_shape<Result (C::*)(Args...) const> : function_shape<Result (*)(const C&, Args...)> {};
template <class Result, class C, class... Args>
struct function_shape<Result (C::*)(Args...) const noexcept> : function_shape<Result (*)(const C&, Args...)> {};

template <class Tuple>
struct drop_first;
template <class First, class... Rest>
struct drop_first<std::tuple<First, Rest...>> {
    using type = std::tuple<Rest...>;
};

// F called with self first (Bound) or without self.
template <auto F, bool Bound>
struct call_shape {
    using shape = function_shape<decltype(F)>;
    using arguments = typename shape::arguments;
    using storage = typename storage_of<arguments>::type;
    static constexpr std::size_t arity = std::tuple_size_v<arguments>;
};

template <auto F>
struct call_shape<F, true> {
    using shape = function_shape<decltype(F)>;
    using self_parameter = std::tuple_element_t<0, typename shape::arguments>;
    static_assert(std::is_lvalue_reference_v<self_parameter>, "a method takes its object by reference");
    using self = std::remove_cvref_t<self_parameter>;
    static constexpr bool changes = !std::is_const_v<std::remove_reference_t<self_parameter>>;
    using arguments = typename drop_first<typename shape::arguments>::type;
    using storage = typename storage_of<arguments>::type;
    static constexpr std::size_t arity = std::tuple_size_v<arguments>;
};

// ---- answers

// The Python answer of call(): Answer(call()) when an Answer is given, else None for
// void, the object itself for a PyObject* (a new reference), a new object for a class's
// record, or the converted value.
template <auto Answer, class Call>
[[nodiscard]] PyObject* answer_of(Call&& call) {
    using Result = decltype(call());
    using Value = std::remove_cvref_t<Result>;
    if constexpr (!std::is_null_pointer_v<decltype(Answer)>) {
        return Answer(call());
    } else if constexpr (std::is_void_v<Result>) {
        call();
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<Value, PyObject*>) {
        return call();
    } else if constexpr (PythonClass<Value>) {
        return to_python(Value(call()));
    } else {
        return to_py(call());
    }
}

// The answer of a std::expected or a std::optional: its value answered as above (by
// Answer when given); else null, with the expected's error made pending by Raise(error),
// or, for an optional (Raise null), with the error the call left pending.
template <auto Raise, auto Answer = nullptr>
struct OrRaise {
    template <class Result>
    PyObject* operator()(Result&& result) const {
        if (!result) {
            if constexpr (!std::is_null_pointer_v<decltype(Raise)>) {
                Raise(result.error());
            } else {
                static_assert(!requires { result.error(); }, "an error to raise needs Raise");
            }
            return nullptr;
        }
        if constexpr (std::is_void_v<typename std::remove_cvref_t<Result>::value_type>) {
            Py_RETURN_NONE;
        } else {
            return answer_of<Answer>([&]() -> decltype(auto) { return *std::forward<Result>(result); });
        }
    }
};

template <auto Raise, auto Answer = nullptr>
inline constexpr OrRaise<Raise, Answer> or_raise{};

// The answer of a std::optional that is empty only when the call left a Python error pending.
inline constexpr OrRaise<nullptr> or_pending{};

// ---- entry points

template <auto F, class Self, class Storage>
decltype(auto) call_with(Self& self, Storage& arguments) {
    return std::apply([&](auto&... a) -> decltype(auto) { return std::invoke(F, self, std::move(a)...); },
                      arguments);
}

template <auto F, class Storage>
decltype(auto) call_without_self(Storage& arguments) {
    return std::apply([&](auto&... a) -> decltype(auto) { return std::invoke(F, std::move(a)...); }, arguments);
}

template <class Storage>
[[nodiscard]] bool convert_arguments(const Parameters& parameters, const Matched& matched, Storage& arguments) {
    return std::apply([&](auto&... a) { return parameters.convert(matched, a...); }, arguments);
}

// ---- rows

void signature_does_not_match_function();  // not constexpr: reaching it fails the compile

// The documentation of a row whose function takes Arity parameters (self aside). It is
// made while the row compiles, so a signature naming another count fails to compile.
template <std::size_t Arity>
struct RowDoc {
    consteval RowDoc(const char* name, const char* signature, const char* doc = "")
        : name(name), signature(signature), doc(doc) {
        if (parameter_count(signature) != Arity) {
            signature_does_not_match_function();
        }
    }

    const char* name;
    const char* signature;
    const char* doc;
};

// The name and signature of the row an entry point serves, kept when the row is made
// (before the entry point can be called).
struct RowText {
    const char* name = nullptr;
    const char* signature = nullptr;
};

template <class Class, auto F, auto Answer, bool Bound>
inline RowText row_text{};

// Class is void for a module function.
template <class Class>
[[nodiscard]] std::string row_label(const char* name) {
    if constexpr (std::is_void_v<Class>) {
        return std::string(name) + "()";
    } else {
        return std::string(class_name<Class>()) + "." + name + "()";
    }
}

template <class Class, auto F, auto Answer, bool Bound>
[[nodiscard]] const Parameters& row_parameters() {
    static const Parameters parameters(row_label<Class>(row_text<Class, F, Answer, Bound>.name),
                                       row_text<Class, F, Answer, Bound>.signature);
    return parameters;
}

// Keeps the row's text for its entry point; an entry point serving two rows is an internal fault.
void keep_row_text(RowText& kept, const char* name, const char* signature);

// A method without arguments (METH_NOARGS): borrow when bound, call, answer.
template <auto F, auto Answer = nullptr, bool Bound = true>
PyObject* no_argument_method(PyObject* self, PyObject*) {
    using Shape = call_shape<F, Bound>;
    static_assert(Shape::arity == 0);
    return guard([&]() -> PyObject* {
        typename Shape::storage none;
        if constexpr (Bound) {
            auto borrowed = Borrow<typename Shape::self, Shape::changes>::take(self);
            if (!borrowed) {
                return nullptr;
            }
            return answer_of<Answer>([&]() -> decltype(auto) { return call_with<F>(*borrowed, none); });
        } else {
            return answer_of<Answer>([&]() -> decltype(auto) { return call_without_self<F>(none); });
        }
    });
}

// Converts the matched arguments, calls F with them alone, answers.
template <auto F, auto Answer>
PyObject* call_unbound(const Parameters& parameters, const Matched& matched) {
    typename call_shape<F, false>::storage arguments{};
    if (!convert_arguments(parameters, matched, arguments)) {
        return nullptr;
    }
    return answer_of<Answer>([&]() -> decltype(auto) { return call_without_self<F>(arguments); });
}

// A method with arguments (METH_VARARGS | METH_KEYWORDS): match, borrow when bound,
// convert, call, answer.
template <class Class, auto F, auto Answer, bool Bound>
PyObject* method_with_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
    using Shape = call_shape<F, Bound>;
    return guard([&]() -> PyObject* {
        const Parameters& parameters = row_parameters<Class, F, Answer, Bound>();
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        if constexpr (Bound) {
            typename Shape::storage arguments{};
            auto borrowed = Borrow<typename Shape::self, Shape::changes>::take(self);
            if (!borrowed || !convert_arguments(parameters, matched, arguments)) {
                return nullptr;
            }
            return answer_of<Answer>([&]() -> decltype(auto) { return call_with<F>(*borrowed, arguments); });
        } else {
            return call_unbound<F, Answer>(parameters, matched);
        }
    });
}

// A row calling F, with self first when Bound. Class is void for a module function.
template <class Class, auto F, auto Answer, bool Bound>
[[nodiscard]] MethodEntry method_row(const RowDoc<call_shape<F, Bound>::arity>& doc) {
    using Shape = call_shape<F, Bound>;
    const int binding = Bound || std::is_void_v<Class> ? 0 : METH_STATIC;
    if constexpr (Shape::arity == 0) {
        return {doc.name, no_argument_method<F, Answer, Bound>, METH_NOARGS | binding, doc.signature, doc.doc};
    } else {
        keep_row_text(row_text<Class, F, Answer, Bound>, doc.name, doc.signature);
        return {doc.name, as_method(&method_with_arguments<Class, F, Answer, Bound>), with_arguments | binding,
                doc.signature, doc.doc};
    }
}

// A method of the class of F's object: a member function, or a free function taking
// the object first. Answer, when given, turns F's result into the Python answer.
template <auto F, auto Answer = nullptr, class Class = typename call_shape<F, true>::self>
[[nodiscard]] MethodEntry method(const RowDoc<call_shape<F, true>::arity>& doc) {
    return method_row<Class, F, Answer, true>(doc);
}

// A static method of Class calling F with the arguments alone.
template <class Class, auto F, auto Answer = nullptr>
[[nodiscard]] MethodEntry static_method(const RowDoc<call_shape<F, false>::arity>& doc) {
    return method_row<Class, F, Answer, false>(doc);
}

// A module function calling F with the arguments alone (python/module_support.hpp adds it).
template <auto F, auto Answer = nullptr>
[[nodiscard]] MethodEntry function(const RowDoc<call_shape<F, false>::arity>& doc) {
    return method_row<void, F, Answer, false>(doc);
}

}  // namespace vyr::py

// Every call from the interpreter into our code runs through guard(): no C++
// exception crosses into the interpreter.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "python/fault.hpp"

namespace vyr::py {

// Turns the exception in flight into a pending Python exception.
inline void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const InternalFault& f) {
        raise_internal_fault(f.message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_fault(std::string("unexpected C++ exception: ") + e.what());
    } catch (...) {
        raise_internal_fault("unexpected C++ exception");
    }
}

// Runs body; on a C++ exception sets the Python error and returns the failure
// value of the body's type (nullptr for objects, -1 for ints).
template <class Body>
[[nodiscard]] auto guard(Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        if constexpr (std::is_pointer_v<Result>) {
            return nullptr;
        } else {
            return Result(-1);
        }
    }
}

}  // namespace vyr::py

// A table argument taken as its bars (a bar series). The table's own errors pass
// unchanged, not named after the parameter.
#pragma once

#include <Python.h>

#include <utility>

#include "python/data_converter.hpp"
#include "python/arguments.hpp"

template <>
struct vyr::py::ArgumentConversion<vyr::bridge::BarVector> {
    static bool convert(PyObject* table, bridge::BarVector& out) {
        auto bars = bridge::dataframe_to_bars(table);
        if (!bars) {
            return false;
        }
        out = std::move(*bars);
        return true;
    }
    static constexpr bool names_errors = false;
};

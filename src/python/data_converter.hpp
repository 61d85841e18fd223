// The bridge between the caller's tables and strategies and the engine's records.
// Every function returns nullopt with the Python error pending on failure.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/large_allocator.hpp"
#include "core/bar_columns.hpp"
#include "core/types.hpp"
#include "python/ref.hpp"

namespace vyr::bridge {

// A run's bars and signals: large buffers that live for one run.
using BarVector = LargeVector<Bar>;
using SignalVector = LargeVector<EnhancedSignal>;

// The bars of a table with __len__, item access by column name and columns offering
// to_numpy(), read in place: its arrays stay referenced while this lives. A reader runs
// no Python code meanwhile (a strategy could change the arrays: strategy runs copy them).
class TableBars {
public:
    [[nodiscard]] const BarColumns& columns() const { return columns_; }

private:
    friend std::optional<TableBars> table_bars(PyObject* table);
    BarColumns columns_;
    std::array<py::Ref, 6> arrays_;
};

// Checks the table's columns (row count, then type, contiguity and length of each price
// column, which must equal the row count, then the optional volume) and gives their bars in place.
[[nodiscard]] std::optional<TableBars> table_bars(PyObject* table);

// The same bars copied out.
[[nodiscard]] std::optional<BarVector> dataframe_to_bars(PyObject* table);

// One named column of a table as 32-bit signals: an int64 array (each value's low 32
// bits) or int32 array read in place, any other sequence converted value by value.
class SignalColumn {
public:
    // Calls visitor with the values as std::span<const std::int64_t> or std::span<const std::int32_t>.
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        if (wide_ != nullptr) return visitor(std::span<const std::int64_t>(wide_, length_));
        if (narrow_ != nullptr) return visitor(std::span<const std::int32_t>(narrow_, length_));
        return visitor(std::span<const std::int32_t>(converted_));
    }

private:
    friend std::optional<SignalColumn> column_to_signals(PyObject* table, const std::string& name);
    py::Ref array_;
    const std::int64_t* wide_ = nullptr;
    const std::int32_t* narrow_ = nullptr;
    std::size_t length_ = 0;
    std::vector<std::int32_t> converted_;
};

[[nodiscard]] std::optional<SignalColumn> column_to_signals(PyObject* table, const std::string& name);

// Hands the bars to the strategy as a new pandas DataFrame and reads its signals.
[[nodiscard]] std::optional<SignalVector> call_strategy_signals(PyObject* strategy, std::span<const Bar> bars);

// The strategy's DataFrame: the six bar columns in order, or no rows and no columns.
[[nodiscard]] PyObject* bars_to_dataframe(PyObject* pandas, std::span<const Bar> bars);

}  // namespace vyr::bridge

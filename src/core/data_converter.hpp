// The bridge between the caller's tables and strategies and the engine's records.
// Every function returns nullopt with the Python error pending on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/large_allocator.hpp"
#include "core/types.hpp"

namespace vyr::bridge {

// A run's bars and signals: large buffers that live for one run.
using BarVector = std::vector<Bar, LargeAllocator<Bar>>;
using SignalVector = std::vector<EnhancedSignal, LargeAllocator<EnhancedSignal>>;

// Bars from a table with __len__, item access by column name and columns offering to_numpy().
std::optional<BarVector> dataframe_to_bars(PyObject* table);

// One named column of such a table as 32-bit signals.
std::optional<std::vector<std::int32_t>> column_to_signals(PyObject* table, const std::string& name);

// Hands the bars to the strategy as a new pandas DataFrame and reads its signals.
std::optional<SignalVector> call_strategy_signals(PyObject* strategy, std::span<const Bar> bars);

// The strategy's DataFrame: the six bar columns in order, or no rows and no columns.
PyObject* bars_to_dataframe(PyObject* pandas, std::span<const Bar> bars);

}  // namespace vyr::bridge

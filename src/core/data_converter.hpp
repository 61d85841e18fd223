// The bridge between the caller's tables and strategies and the engine's records.
// Every function returns nullopt with the Python error pending on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace vyr::bridge {

// Bars from a table with __len__, item access by column name and columns offering to_numpy().
std::optional<std::vector<Bar>> dataframe_to_bars(PyObject* table);

// One named column of such a table as 32-bit signals.
std::optional<std::vector<std::int32_t>> column_to_signals(PyObject* table, const std::string& name);

// Hands the bars to the strategy as a new pandas DataFrame and reads its signals.
std::optional<std::vector<EnhancedSignal>> call_strategy_signals(PyObject* strategy, const std::vector<Bar>& bars);

// The strategy's DataFrame: the six bar columns in order, or no rows and no columns.
PyObject* bars_to_dataframe(PyObject* pandas, const std::vector<Bar>& bars);

}  // namespace vyr::bridge

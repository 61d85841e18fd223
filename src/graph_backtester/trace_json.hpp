// The execution trace as JSON text: an indented writer and a reader of the same
// document ("nodes", "edges", "metadata", "created_at"; nodes tagged by "type").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_error.hpp"
#include "graph_backtester/trace.hpp"

namespace vyr::graph {

// Two-space indented text; NaN and infinite floats as null. Cannot fail.
[[nodiscard]] std::string write_trace_json(const GraphExecutionTrace& trace);

// The same text handed to sink in consecutive pieces of about piece_bytes each, so that
// no second copy of the whole text is needed. Pieces end between two nodes.
void write_trace_json(const GraphExecutionTrace& trace, std::size_t piece_bytes,
                      const std::function<void(std::string&&)>& sink);

// The trace described by text, or the first reading error with its position.
[[nodiscard]] json::JsonResult<GraphExecutionTrace> read_trace_json(std::string_view text);

}  // namespace vyr::graph

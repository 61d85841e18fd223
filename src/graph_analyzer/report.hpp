// Text products for a human reader: the English pattern report and the Russian
// explanation of a pattern id.
#pragma once

#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "graph_analyzer/graph.hpp"
#include "graph_analyzer/queries.hpp"

namespace vyr::analyzer {

// Runs the standard pattern search (which writes its line to `console`) and reports on it.
[[nodiscard]] std::expected<std::string, QueryError> generate_pattern_report(const GraphAnalyzer& graph,
                                                                             std::FILE* console);

// The report on a list of patterns: totals, then one block per id prefix (the text
// before the first "_"), blocks in order of first appearance.
[[nodiscard]] std::string format_pattern_report(std::span<const PatternMatch> patterns);

// A fixed explanation chosen by words of the id; ends with the signature line, no newline.
[[nodiscard]] std::string explain_pattern(std::string_view pattern_id);

}  // namespace vyr::analyzer

// Correlation clusters of entries, the standard pattern set and the statistics
// of a list of matches.
#pragma once

#include <array>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph_analyzer/graph.hpp"
#include "graph_analyzer/queries.hpp"

namespace vyr::analyzer {

// Each group of at least three entries joined by correlation edges, as one match
// "correlation_cluster_<k>" scored by the wins of its trades.
[[nodiscard]] std::vector<PatternMatch> find_correlation_clusters(const GraphAnalyzer& graph);

inline constexpr std::array<std::string_view, 4> standard_queries{
    "WinningStreak → WinningStreak → Profitable_Trade",
    "LossToWin → Profitable_Trade",
    "High_Confidence_Long → TP Hit",
    "High_Vol_Regime → Profitable_Trade",
};

// The matches of the standard queries, then the clusters, without repeated ids;
// writes one summary line to `console`.
[[nodiscard]] std::expected<std::vector<PatternMatch>, QueryError> find_hedge_fund_patterns(const GraphAnalyzer& graph,
                                                                                            std::FILE* console);

using PatternStatistics = std::unordered_map<std::string, double>;

// "total_matches", "success_rate", "total_pnl", "avg_confidence"; empty for no matches.
[[nodiscard]] PatternStatistics get_pattern_statistics(std::span<const PatternMatch> matches);

}  // namespace vyr::analyzer

#include "graph_analyzer/clusters.hpp"

#include <unordered_set>

namespace vyr::analyzer {

namespace {

constexpr std::size_t min_cluster_size = 3;

// The entries that correlation edges join are exactly those of one price group; a
// depth-first walk from the group's first member (the first one met in node
// order) reaches all of them from it, so a cluster lists the group in trade order.
// Each entry's one edge to an exit node is its own trade's.
PatternMatch score_cluster(const GraphAnalyzer& graph, std::size_t group, std::size_t number) {
    const TradeGroups& groups = graph.price_groups();
    const auto members = groups.group(group);
    std::size_t wins = 0;
    double pnl_sum = 0.0;
    for (const std::size_t trade : members) {
        const double pnl = graph.trades()[trade].pnl;
        if (pnl > 0.0) ++wins;
        pnl_sum += pnl;
    }
    PatternMatch match;
    match.pattern_id = "correlation_cluster_" + std::to_string(number);
    const std::size_t begin = groups.slot_of(members.front());
    match.nodes = NodeIds({}, groups.members(), begin, begin + members.size());
    const double n = static_cast<double>(members.size());
    const double win_rate = static_cast<double>(wins) / n;
    match.outcome = PatternOutcome{win_rate > 0.5, pnl_sum / n, 0, "Cluster Analysis"};
    match.confidence = win_rate;
    return match;
}

}  // namespace

// Groups are created in the order of their first members, which is the order in
// which the walk over the nodes meets them.
std::vector<PatternMatch> find_correlation_clusters(const GraphAnalyzer& graph) {
    std::vector<PatternMatch> matches;
    const TradeGroups& groups = graph.price_groups();
    for (std::size_t g = 0; g < groups.group_count(); ++g) {
        if (groups.group(g).size() >= min_cluster_size) matches.push_back(score_cluster(graph, g, matches.size()));
    }
    return matches;
}

std::expected<std::vector<PatternMatch>, QueryError> find_hedge_fund_patterns(const GraphAnalyzer& graph,
                                                                              std::FILE* console) {
    std::vector<PatternMatch> found;
    for (const std::string_view query : standard_queries) {
        auto matches = find_patterns(graph, query);
        if (!matches) return std::unexpected(matches.error());
        found.insert(found.end(), std::make_move_iterator(matches->begin()), std::make_move_iterator(matches->end()));
    }
    auto clusters = find_correlation_clusters(graph);
    found.insert(found.end(), std::make_move_iterator(clusters.begin()), std::make_move_iterator(clusters.end()));

    const std::size_t total = found.size();
    std::vector<PatternMatch> kept;
    kept.reserve(total);
    std::unordered_set<std::string_view> seen;  // views into kept, which never reallocates
    for (PatternMatch& match : found) {
        if (seen.contains(match.pattern_id)) continue;
        kept.push_back(std::move(match));
        seen.insert(kept.back().pattern_id);
    }
    std::fprintf(console, "🔧 GraphAnalyzer: Found %zu total patterns, %zu unique after deduplication\n", total,
                 kept.size());
    std::fflush(console);
    return kept;
}

PatternStatistics get_pattern_statistics(std::span<const PatternMatch> matches) {
    PatternStatistics statistics;
    if (matches.empty()) return statistics;
    const double n = static_cast<double>(matches.size());
    std::size_t successes = 0;
    double total_pnl = -0.0;
    double confidence_sum = 0.0;
    for (const PatternMatch& match : matches) {
        if (match.outcome) {
            if (match.outcome->success) ++successes;
            total_pnl += match.outcome->pnl;
        }
        confidence_sum += match.confidence;
    }
    statistics.emplace("total_matches", n);
    statistics.emplace("success_rate", static_cast<double>(successes) / n);
    statistics.emplace("total_pnl", total_pnl);
    statistics.emplace("avg_confidence", confidence_sum / n);
    return statistics;
}

}  // namespace vyr::analyzer

#include "graph_analyzer/clusters.hpp"

#include <unordered_set>

namespace vyr::analyzer {

namespace {

constexpr std::size_t min_cluster_size = 3;

// The entries reached from `start` over correlation edges, depth first, in the order reached.
std::vector<std::size_t> collect_cluster(const GraphAnalyzer& graph, std::size_t start, std::vector<bool>& visited) {
    std::vector<std::size_t> cluster{start};
    std::vector<std::size_t> stack{start};
    visited[start] = true;
    while (!stack.empty()) {
        const std::size_t current = stack.back();
        stack.pop_back();
        for (const std::size_t k : graph.incident_edges(current)) {
            if (!std::holds_alternative<edge::Correlation>(graph.edges()[k].edge_type)) continue;
            const std::size_t next = graph.edge_from(k) == current ? graph.edge_to(k) : graph.edge_from(k);
            if (visited[next]) continue;
            visited[next] = true;
            cluster.push_back(next);
            stack.push_back(next);
        }
    }
    return cluster;
}

PatternMatch score_cluster(const GraphAnalyzer& graph, const std::vector<std::size_t>& cluster, std::size_t number) {
    std::size_t wins = 0;
    double pnl_sum = 0.0;
    PatternMatch match;
    match.pattern_id = "correlation_cluster_" + std::to_string(number);
    for (const std::size_t index : cluster) {
        match.nodes.push_back(graph.nodes()[index].id);
        for (const std::size_t k : graph.incident_edges(index)) {
            if (graph.edge_from(k) != index) continue;
            const auto* exit = std::get_if<node::Exit>(&graph.nodes()[graph.edge_to(k)].node_type);
            if (exit == nullptr) continue;
            if (exit->pnl > 0.0) ++wins;
            pnl_sum += exit->pnl;
        }
    }
    const double n = static_cast<double>(cluster.size());
    const double win_rate = static_cast<double>(wins) / n;
    match.outcome = PatternOutcome{win_rate > 0.5, pnl_sum / n, 0, "Cluster Analysis"};
    match.confidence = win_rate;
    return match;
}

}  // namespace

std::vector<PatternMatch> find_correlation_clusters(const GraphAnalyzer& graph) {
    std::vector<PatternMatch> matches;
    const auto& nodes = graph.nodes();
    std::vector<bool> visited(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (visited[i] || !std::holds_alternative<node::Entry>(nodes[i].node_type)) continue;
        const auto cluster = collect_cluster(graph, i, visited);
        if (cluster.size() >= min_cluster_size) matches.push_back(score_cluster(graph, cluster, matches.size()));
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

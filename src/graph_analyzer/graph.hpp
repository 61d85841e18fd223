// The trade graph: an entry and an exit node per closed trade, joined by typed,
// weighted edges; built once from a backtest result and fixed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json_error.hpp"
#include "core/types.hpp"

namespace vyr::analyzer {

using FeatureMap = std::unordered_map<std::string, double>;
using TextMap = std::unordered_map<std::string, std::string>;

// Node kinds with their payloads; `tag` is the variant's name in the export.
namespace node {
struct Entry {
    static constexpr std::string_view tag = "Entry";
    std::int64_t timestamp = 0;
    double price = 0.0;
    double signal_strength = 0.0;
    double volume = 0.0;
    FeatureMap features;
};
struct Exit {
    static constexpr std::string_view tag = "Exit";
    std::int64_t timestamp = 0;
    double price = 0.0;
    std::string exit_reason;
    double pnl = 0.0;
    std::int64_t duration = 0;
    FeatureMap features;
};
struct Feature {
    static constexpr std::string_view tag = "Feature";
    std::string name;
    double value = 0.0;
    std::int64_t timestamp = 0;
    TextMap metadata;
};
struct Pattern {
    static constexpr std::string_view tag = "Pattern";
    std::string pattern_id;
    double confidence = 0.0;
    std::vector<std::string> components;
    double success_rate = 0.0;
};
struct Signal {
    static constexpr std::string_view tag = "Signal";
    std::string signal_type;
    double strength = 0.0;
    std::int64_t timestamp = 0;
    FeatureMap features;
};
}  // namespace node

using NodeType = std::variant<node::Entry, node::Exit, node::Feature, node::Pattern, node::Signal>;

namespace edge {
struct Temporal {
    static constexpr std::string_view tag = "Temporal";
    std::int64_t duration = 0;
    double weight = 0.0;
};
struct Causal {
    static constexpr std::string_view tag = "Causal";
    double confidence = 0.0;
    std::int64_t lag = 0;
    double strength = 0.0;
};
struct Correlation {
    static constexpr std::string_view tag = "Correlation";
    double correlation = 0.0;
    double significance = 0.0;
};
struct Pattern {
    static constexpr std::string_view tag = "Pattern";
    std::string pattern_type;
    double probability = 0.0;
};
}  // namespace edge

using EdgeType = std::variant<edge::Temporal, edge::Causal, edge::Correlation, edge::Pattern>;

struct GraphNode {
    std::string id;
    NodeType node_type;
    std::int64_t timestamp = 0;
    TextMap metadata;
};

struct GraphEdge {
    std::string from;
    std::string to;
    EdgeType edge_type;
    double weight = 0.0;
    TextMap metadata;
};

using FeatureCalculator = std::shared_ptr<const std::function<std::vector<double>(std::span<const Bar>)>>;

struct FeatureNotFound {
    std::string name;
    // "Feature '<name>' not found"
    std::string message() const;
};

// Hash for lookups by std::string_view in maps keyed by std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class T>
using TextKeyedMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

class GraphAnalyzer {
public:
    static constexpr std::size_t no_node = static_cast<std::size_t>(-1);

    // Reads a BacktestResult JSON text and builds the graph of its trades.
    static std::expected<GraphAnalyzer, json::JsonError> from_json(std::string_view text);

    // Builds the graph of these trades, in their order.
    explicit GraphAnalyzer(std::vector<TradeResult> trades);

    // Copies of the nodes with start_time <= timestamp <= end_time, by timestamp,
    // then in the order they were added; empty when start_time > end_time.
    std::vector<GraphNode> get_nodes_in_range(std::int64_t start_time, std::int64_t end_time) const;
    // Copies of the edges whose from or to is node_id, in edge order.
    std::vector<GraphEdge> edges_of_node(std::string_view node_id) const;

    void register_feature(std::string name, std::vector<double> values);
    std::expected<std::vector<double>, FeatureNotFound> calculate_feature(const std::string& feature_name);

    // The nodes in the node map's order of iteration.
    const std::vector<GraphNode>& nodes() const noexcept { return nodes_; }
    const std::vector<GraphEdge>& edges() const noexcept { return edges_; }
    const std::vector<TradeResult>& trades() const noexcept { return trades_; }
    // Index into nodes() of the node with this id, or no_node.
    std::size_t node_index(std::string_view id) const;
    // Indices into edges() of the edges that touch node `index`, in edge order.
    std::span<const std::size_t> incident_edges(std::size_t index) const;
    // Node indices of an edge's ends.
    std::size_t edge_from(std::size_t edge) const { return ends_[edge].from; }
    std::size_t edge_to(std::size_t edge) const { return ends_[edge].to; }
    // The trade that node `index` was built from.
    const TradeResult& trade_of_node(std::size_t index) const { return trades_[node_trade_[index]]; }

    // The registered list under name, or null.
    const std::vector<double>* feature(std::string_view name) const;
    std::size_t feature_count() const noexcept { return feature_calculators_.size(); }

private:
    struct Ends {
        std::size_t from;
        std::size_t to;
    };

    // Stores the node under its id (replacing one stored before) and returns its index.
    std::size_t add_node(GraphNode node, std::size_t trade);
    void add_edge(std::size_t from, std::size_t to, EdgeType type, double weight);
    void build_trade_graph();
    void index_edges();

    std::vector<GraphEdge> edges_;
    std::vector<TradeResult> trades_;
    std::vector<GraphNode> nodes_;
    TextKeyedMap<FeatureCalculator> feature_calculators_;
    TextKeyedMap<std::vector<double>> features_;
    std::map<std::int64_t, std::vector<std::size_t>> time_index_;

    TextKeyedMap<std::size_t> node_ids_;
    std::vector<std::size_t> node_trade_;
    std::vector<Ends> ends_;
    // Edges by node: incident_[offsets_[i], offsets_[i + 1]) are node i's, in edge order.
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> incident_;
};

}  // namespace vyr::analyzer

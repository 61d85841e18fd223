// The trade graph: an entry and an exit node per closed trade, joined by typed,
// weighted edges; built once from a backtest result and fixed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
    [[nodiscard]] std::string message() const;
};

// Hash for lookups by std::string_view in maps keyed by std::string.
struct TextHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

template <class T>
using TextKeyedMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// Node ids of trade k: "entry_<k>" and "exit_<k>".
[[nodiscard]] std::string entry_id(std::size_t trade);
[[nodiscard]] std::string exit_id(std::size_t trade);

// Trades split into groups; each group lists its trades in ascending order, and
// the groups stand one after another in one shared list.
class TradeGroups {
public:
    TradeGroups() = default;
    TradeGroups(const std::vector<std::vector<std::size_t>>& groups, std::size_t trade_count);

    [[nodiscard]] std::size_t group_count() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    [[nodiscard]] std::span<const std::size_t> group(std::size_t g) const {
        return std::span<const std::size_t>(*members_).subspan(starts_[g], starts_[g + 1] - starts_[g]);
    }
    // The group of a trade, and the trade's place in the shared list.
    [[nodiscard]] std::size_t group_of(std::size_t trade) const { return group_of_[trade]; }
    [[nodiscard]] std::size_t slot_of(std::size_t trade) const { return slot_[trade]; }
    [[nodiscard]] std::size_t group_end(std::size_t g) const { return starts_[g + 1]; }
    [[nodiscard]] const std::shared_ptr<const std::vector<std::size_t>>& members() const noexcept { return members_; }
    // Pairs of trades that share a group: sum of k(k-1)/2.
    [[nodiscard]] std::size_t pair_count() const noexcept { return pair_count_; }

private:
    std::shared_ptr<const std::vector<std::size_t>> members_ = std::make_shared<const std::vector<std::size_t>>();
    std::vector<std::size_t> starts_;
    std::vector<std::size_t> group_of_;
    std::vector<std::size_t> slot_;
    std::size_t pair_count_ = 0;
};

// How an edge arose; its payload follows from the trades of its ends.
enum class EdgeKind : std::uint8_t { Temporal, SameExitReason, Consecutive, Correlation };

// An edge by the indices of its end nodes.
struct EdgeRef {
    EdgeKind kind;
    std::size_t from;
    std::size_t to;
};

// The graph of a list of trades. Trade k has the nodes 2k (entry_k) and 2k + 1
// (exit_k); node order is this index order. Edges are not stored: they follow from
// the trades' exit-reason groups and entry-price groups, in this order: one
// temporal edge per trade; every pair of exits in one exit-reason group (groups in
// exit-reason order, pairs by lower then higher trade); each exit to the next
// trade's entry; every pair of entries in one price group (groups in order of
// creation, pairs as before).
class GraphAnalyzer {
public:
    static constexpr std::size_t no_node = static_cast<std::size_t>(-1);

    // Reads a BacktestResult JSON text and builds the graph of its trades.
    [[nodiscard]] static std::expected<GraphAnalyzer, json::JsonError> from_json(std::string_view text);

    // Builds the graph of these trades, in their order.
    explicit GraphAnalyzer(std::vector<TradeResult> trades);

    // Copies of the nodes with start_time <= timestamp <= end_time, by timestamp,
    // then in node order; empty when start_time > end_time.
    [[nodiscard]] std::vector<GraphNode> get_nodes_in_range(std::int64_t start_time, std::int64_t end_time) const;
    // Copies of the edges whose from or to is node_id, in edge order.
    [[nodiscard]] std::vector<GraphEdge> edges_of_node(std::string_view node_id) const;

    void register_feature(std::string name, std::vector<double> values);
    [[nodiscard]] std::expected<std::vector<double>, FeatureNotFound> calculate_feature(
        const std::string& feature_name);

    [[nodiscard]] const std::vector<TradeResult>& trades() const noexcept { return trades_; }
    [[nodiscard]] std::size_t node_count() const noexcept { return 2 * trades_.size(); }
    [[nodiscard]] std::size_t edge_count() const noexcept;
    [[nodiscard]] static std::size_t entry_node(std::size_t trade) noexcept { return 2 * trade; }
    [[nodiscard]] static std::size_t exit_node(std::size_t trade) noexcept { return 2 * trade + 1; }
    [[nodiscard]] static std::size_t trade_of_node(std::size_t node) noexcept { return node / 2; }
    [[nodiscard]] static bool is_entry(std::size_t node) noexcept { return node % 2 == 0; }

    // The node at this index, and its id.
    [[nodiscard]] GraphNode node(std::size_t index) const;
    [[nodiscard]] std::string node_id(std::size_t index) const;
    // Index of the node with this id, or no_node.
    [[nodiscard]] std::size_t node_index(std::string_view id) const;
    // The edge with its payload.
    [[nodiscard]] GraphEdge edge(const EdgeRef& ref) const;

    // Calls visit(EdgeRef) for every edge, in edge order.
    template <class Visit>
    void for_each_edge(Visit&& visit) const {
        visit_edges(no_node, visit);
    }
    // Calls visit(EdgeRef) for the edges whose from or to is node `index`, in edge order.
    template <class Visit>
    void for_each_edge_of(std::size_t index, Visit&& visit) const {
        visit_edges(index, visit);
    }

    [[nodiscard]] const TradeGroups& price_groups() const noexcept { return price_groups_; }

    // The registered list under name, or null.
    [[nodiscard]] const std::vector<double>* feature(std::string_view name) const;
    [[nodiscard]] std::size_t feature_count() const noexcept { return feature_calculators_.size(); }

private:
    std::vector<TradeResult> trades_;
    TextKeyedMap<FeatureCalculator> feature_calculators_;
    TextKeyedMap<std::vector<double>> features_;
    TradeGroups reason_groups_;
    TradeGroups price_groups_;
    // Node indices by timestamp, equal timestamps in node order.
    std::vector<std::size_t> time_index_;

    [[nodiscard]] std::int64_t node_time(std::size_t index) const;
    // Every edge, or those that touch node `only` unless it is no_node, in edge order.
    template <class Visit>
    void visit_edges(std::size_t only, Visit& visit) const;
};

template <class Visit>
void GraphAnalyzer::visit_edges(std::size_t only, Visit& visit) const {
    const std::size_t n = trades_.size();
    const bool all = only == no_node;
    const std::size_t k = all ? 0 : trade_of_node(only);
    // The temporal and consecutive edges of trade t touch nodes of trades t and t + 1 only.
    const std::size_t first = all || k == 0 ? 0 : k - 1;
    const std::size_t last = all ? n : k + 1;
    const auto keep = [&](const EdgeRef& ref) {
        if (all || ref.from == only || ref.to == only) visit(ref);
    };
    // Every pair a < b of a group, a ascending, then b ascending; of those, the ones that
    // hold trade k are the earlier members to k, then k to the later ones.
    const auto group_pairs = [&](const TradeGroups& groups, EdgeKind kind, auto node_of) {
        if (all) {
            for (std::size_t g = 0; g < groups.group_count(); ++g) {
                const auto group = groups.group(g);
                for (std::size_t a = 0; a < group.size(); ++a) {
                    for (std::size_t b = a + 1; b < group.size(); ++b) {
                        visit(EdgeRef{kind, node_of(group[a]), node_of(group[b])});
                    }
                }
            }
        } else if (node_of(k) == only) {
            for (const std::size_t other : groups.group(groups.group_of(k))) {
                if (other < k) {
                    visit(EdgeRef{kind, node_of(other), only});
                } else if (other > k) {
                    visit(EdgeRef{kind, only, node_of(other)});
                }
            }
        }
    };
    for (std::size_t t = first; t < last; ++t) keep(EdgeRef{EdgeKind::Temporal, entry_node(t), exit_node(t)});
    group_pairs(reason_groups_, EdgeKind::SameExitReason, exit_node);
    for (std::size_t t = first; t < last && t + 1 < n; ++t) {
        keep(EdgeRef{EdgeKind::Consecutive, exit_node(t), entry_node(t + 1)});
    }
    group_pairs(price_groups_, EdgeKind::Correlation, entry_node);
}

}  // namespace vyr::analyzer

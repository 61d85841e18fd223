// The execution trace of a graph backtest: typed nodes for every bar value,
// signal, entry, exit and figure of a run, edges between them, metadata texts
// and the creation time; and the trades and statistics read back from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vyr::graph {

enum class GraphExitReason : std::uint8_t {
    TakeProfit = 0,
    StopLoss = 1,
    StrategyExit = 2,
    EndOfData = 3,
    MaxHoldTime = 4,
};

inline constexpr std::array<std::string_view, 5> graph_exit_reason_names{"TakeProfit", "StopLoss", "StrategyExit",
                                                                         "EndOfData", "MaxHoldTime"};

constexpr std::string_view graph_exit_reason_name(GraphExitReason reason) noexcept {
    return graph_exit_reason_names[static_cast<std::size_t>(reason)];
}

struct EntryNode {
    std::string id;
    std::int64_t time = 0;
    double price = 0.0;
    double quantity = 0.0;
    std::int32_t direction = 0;
    std::optional<std::string> signal_id;
};

struct ExitNode {
    std::string id;
    std::int64_t time = 0;
    double price = 0.0;
    double pnl = 0.0;
    GraphExitReason reason = GraphExitReason::TakeProfit;
    std::string entry_id;
};

struct SignalNode {
    std::string id;
    std::string name;
    double strength = 0.0;
    std::int64_t time = 0;
    std::unordered_map<std::string, double> features;
};

struct FeatureNode {
    std::string id;
    std::string name;
    double value = 0.0;
    std::int64_t time = 0;
};

struct PatternNode {
    std::string id;
    std::string label;
    double confidence = 0.0;
    std::int64_t time = 0;
    std::vector<std::string> features;
};

struct MetricNode {
    std::string id;
    std::string name;
    double value = 0.0;
    std::int64_t time = 0;
    std::string context;
};

// The six kinds, in declared order (also the order of their names below).
using Node = std::variant<EntryNode, ExitNode, SignalNode, FeatureNode, PatternNode, MetricNode>;

inline constexpr std::array<std::string_view, 6> node_kind_names{"Entry", "Exit", "Signal",
                                                                 "Feature", "Pattern", "Metric"};

inline std::string_view node_kind_name(const Node& node) noexcept { return node_kind_names[node.index()]; }

inline const std::string& node_id(const Node& node) noexcept {
    return std::visit([](const auto& n) -> const std::string& { return n.id; }, node);
}

struct Edge {
    std::string from;
    std::string to;
    std::optional<std::string> label;
    std::optional<double> weight;
};

struct TradePair {
    EntryNode entry;
    ExitNode exit;
};

// Map from statistic name to value; no key at all when there is no trade pair.
using TradeStatistics = std::unordered_map<std::string, double>;

struct GraphExecutionTrace {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::unordered_map<std::string, std::string> metadata;
    std::int64_t created_at = 0;  // Unix seconds, UTC

    // An empty trace created now.
    static GraphExecutionTrace create();

    // Appends a node; returns its index.
    std::size_t add_node(Node node);

    // One pair per Exit node, in their order, whose entry_id first names an Entry node.
    std::vector<TradePair> trade_pairs() const;
    std::size_t trade_pair_count() const;
    TradeStatistics trade_statistics() const;
};

// The current UTC time in whole seconds since the Unix epoch.
std::int64_t current_unix_seconds();

}  // namespace vyr::graph

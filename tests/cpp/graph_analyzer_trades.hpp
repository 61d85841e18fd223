// Trades and small graph helpers shared by the graph analyzer tests.
#pragma once

#include <string>
#include <vector>

#include "core/types.hpp"
#include "graph_analyzer/graph.hpp"

namespace vyr::analyzer::testing {

struct TradeSpec {
    std::int64_t entry_time = 0;
    std::int64_t exit_time = 0;
    double entry_price = 100.0;
    double exit_price = 100.0;
    double pnl = 0.0;
    ExitReason reason = ExitReason::Signal;
    std::string side = "long";
    double quantity = 1.0;
};

inline TradeResult make_trade(const TradeSpec& s) {
    TradeResult t;
    t.entry_time = s.entry_time;
    t.exit_time = s.exit_time;
    t.entry_price = s.entry_price;
    t.exit_price = s.exit_price;
    t.side = s.side;
    t.pnl = s.pnl;
    t.exit_reason = s.reason;
    t.quantity = s.quantity;
    return t;
}

inline std::vector<TradeResult> make_trades(const std::vector<TradeSpec>& specs) {
    std::vector<TradeResult> trades;
    for (const auto& s : specs) trades.push_back(make_trade(s));
    return trades;
}

// Trades one hour apart, each lasting ten minutes, with these entry prices and profits.
inline std::vector<TradeResult> trades_at(const std::vector<double>& prices, const std::vector<double>& pnls,
                                          ExitReason reason = ExitReason::Signal) {
    std::vector<TradeResult> trades;
    for (std::size_t i = 0; i < prices.size(); ++i) {
        const auto start = static_cast<std::int64_t>(i) * 3600;
        trades.push_back(make_trade({start, start + 600, prices[i], prices[i], pnls[i], reason}));
    }
    return trades;
}

// Every edge of the graph, in edge order.
inline std::vector<GraphEdge> all_edges(const GraphAnalyzer& g) {
    std::vector<GraphEdge> edges;
    g.for_each_edge([&](const EdgeRef& ref) { edges.push_back(g.edge(ref)); });
    return edges;
}

}  // namespace vyr::analyzer::testing

// The trade graph built the plain way, every edge stored in construction order, with
// the answers read off that list; the analyzer's derived edges are checked against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/saturating.hpp"
#include "core/types.hpp"
#include "graph_analyzer/graph.hpp"
#include "graph_analyzer/graph_json.hpp"
#include "graph_analyzer/queries.hpp"

namespace vyr::analyzer::testing {

// Nodes and edges are held in the order reference_graph pushes them. For each trade come its entry
// node and then its exit node. Edges come in four runs: temporal, same-exit-reason,
// neighbouring-trade and correlation. The reference answers read this order as the edge order.
struct ReferenceGraph {
    std::vector<GraphNode> nodes;  // entry_0, exit_0, entry_1, ...
    std::vector<GraphEdge> edges;
};

// Each kind of edge is built in its own pass over the trades. The ids entry_k and exit_k use the
// trade index k, so the same id text links nodes and edges. Empty input gives an empty graph,
// since every loop bound is then zero.
inline ReferenceGraph reference_graph(const std::vector<TradeResult>& trades) {
    ReferenceGraph g;
    const std::size_t n = trades.size();
    const auto entry = [](std::size_t k) { return "entry_" + std::to_string(k); };
    const auto exit = [](std::size_t k) { return "exit_" + std::to_string(k); };
    for (std::size_t k = 0; k < n; ++k) {
        const TradeResult& t = trades[k];
        // Random trades include times at the int64 extremes, where a plain subtraction could
        // overflow. The duration goes through saturating_sub and is shared by the exit node and
        // the temporal edge.
        const std::int64_t duration = saturating_sub(t.exit_time, t.entry_time);
        g.nodes.push_back({entry(k), node::Entry{t.entry_time, t.entry_price, 1.0, t.quantity, {}}, t.entry_time, {}});
        g.nodes.push_back({exit(k),
                           node::Exit{t.exit_time, t.exit_price, std::string(exit_reason_name(t.exit_reason)), t.pnl,
                                      duration, {}},
                           t.exit_time,
                           {}});
        g.edges.push_back({entry(k), exit(k), edge::Temporal{duration, 1.0}, 1.0, {}});
    }
    // For each exit reason, every pair of trades sharing it gets one edge from the earlier exit to
    // the later one. Trades 0, 2 and 5 with one reason give exit_0 to exit_2, exit_0 to exit_5,
    // then exit_2 to exit_5. Reasons are visited in index order.
    for (std::size_t r = 0; r < exit_reason_count; ++r) {
        std::vector<std::size_t> group;
        for (std::size_t k = 0; k < n; ++k) {
            // The modulo folds any enum value outside the range into a group instead of dropping
            // the trade.
            if (static_cast<std::size_t>(trades[k].exit_reason) % exit_reason_count == r) group.push_back(k);
        }
        for (std::size_t a = 0; a < group.size(); ++a) {
            for (std::size_t b = a + 1; b < group.size(); ++b) {
                g.edges.push_back({exit(group[a]), exit(group[b]),
                                   edge::Pattern{"SameExitReason_" + std::string(exit_reason_names[r]), 0.8}, 0.6,
                                   {}});
            }
        }
    }
    // There is one edge per neighbouring pair, n - 1 in all. Writing the bound as k + 1 < n keeps
    // an empty list from wrapping the unsigned n - 1.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // Only a strictly positive pnl is a win. Zero, negative zero and NaN all count as losses,
        // so pnl 3 followed by NaN labels the pair WinToLoss.
        const bool first = trades[k].pnl > 0.0;
        const bool second = trades[k + 1].pnl > 0.0;
        const edge::Pattern label = first && second     ? edge::Pattern{"WinningStreak", 0.7}
                                    : !first && !second ? edge::Pattern{"LosingStreak", 0.7}
                                    : first             ? edge::Pattern{"WinToLoss", 0.5}
                                                        : edge::Pattern{"LossToWin", 0.6};
        g.edges.push_back({exit(k), entry(k + 1), label, 0.5, {}});
    }
    std::vector<std::vector<std::size_t>> groups;
    // Grouping is greedy: a trade joins the first group whose first member's price lies within 5 %
    // of it, measured against that first price; otherwise it opens a new group. Membership is not
    // transitive: prices 100, 104 and 108 give {100, 104} and {108}, since 108 is 8 % from 100.
    for (std::size_t k = 0; k < n; ++k) {
        const double p = trades[k].entry_price;
        auto group = std::ranges::find_if(groups, [&](const auto& members) {
            const double p0 = trades[members.front()].entry_price;
            // Any NaN makes the comparison false, so a NaN price never joins a group and a group
            // led by NaN takes no one. Both 0/0 and inf/inf are NaN, so zero and infinite prices
            // each stand alone. fabs lets negative prices group, for example -50 with -52.
            return std::fabs(p - p0) / std::fabs(p0) <= 0.05;
        });
        if (group == groups.end()) {
            groups.push_back({k});
        } else {
            group->push_back(k);
        }
    }
    // Each group becomes a clique of correlation edges, each from the earlier entry to the later
    // one, with groups taken in the order they were opened. A group of one adds no edge.
    for (const auto& group : groups) {
        for (std::size_t a = 0; a < group.size(); ++a) {
            for (std::size_t b = a + 1; b < group.size(); ++b) {
                g.edges.push_back({entry(group[a]), entry(group[b]), edge::Correlation{0.75, 0.9}, 0.4, {}});
            }
        }
    }
    return g;
}

// One edge or node as compact JSON with sorted keys, the form compared in tests.
template <class Record>
std::string json_text(const Record& record) {
    std::string out;
    json::JsonCompactWriter w(out, {.exponent = json::ExponentStyle::Plain, .sorted_keys = true});
    json::write_json_value(w, record);
    return out;
}

// The export of a stored graph, written in one go.
inline std::string reference_export(const ReferenceGraph& g, std::size_t feature_count) {
    // Keys are handed to the writer in sorted order: edges, metadata, nodes, and inside metadata
    // edge_count, feature_count, node_count. This matches what sorted_keys gives for written
    // records. The counts are the vector sizes. feature_count comes from the caller, as the
    // reference graph holds no features.
    std::string out;
    json::JsonPrettyWriter w(out, {.exponent = json::ExponentStyle::Plain, .sorted_keys = true});
    w.begin_object();
    w.plain_key("edges");
    json::write_json_value(w, g.edges);
    w.plain_key("metadata");
    w.begin_object();
    w.plain_key("edge_count");
    w.uint_value(g.edges.size());
    w.plain_key("feature_count");
    w.uint_value(feature_count);
    w.plain_key("node_count");
    w.uint_value(g.nodes.size());
    w.end_object();
    w.plain_key("nodes");
    json::write_json_value(w, g.nodes);
    w.end_object();
    return out;
}

// The edges whose from or to is id, in edge order.
inline std::vector<std::string> reference_edges_of(const ReferenceGraph& g, const std::string& id) {
    std::vector<std::string> out;
    for (const GraphEdge& e : g.edges) {
        if (e.from == id || e.to == id) out.push_back(json_text(e));
    }
    return out;
}

// A match's nodes: the entry, then the target of every edge leaving it, in edge order.
inline std::vector<std::string> reference_match_nodes(const ReferenceGraph& g, std::size_t trade) {
    // For a graph from reference_graph, the edges leaving entry_k are its temporal edge and then
    // its correlation edges to later members of its price group. So trade 0 in a group with trades
    // 3 and 4 gives entry_0, exit_0, entry_3, entry_4.
    const std::string id = "entry_" + std::to_string(trade);
    std::vector<std::string> out{id};
    for (const GraphEdge& e : g.edges) {
        if (e.from == id) out.push_back(e.to);
    }
    return out;
}

// Clusters by a depth-first walk over correlation edges from each unvisited entry in
// node order; each cluster of three or more as its node ids.
inline std::vector<std::vector<std::string>> reference_clusters(const ReferenceGraph& g) {
    // visited is shared across starts, so each entry lands in at most one cluster. For a graph
    // from reference_graph the correlation edges form disjoint cliques, one per price group. Each
    // cluster is therefore one price group of three or more, led by its earliest entry.
    std::vector<std::vector<std::string>> clusters;
    std::vector<std::string> visited;
    const auto seen = [&](const std::string& id) { return std::ranges::find(visited, id) != visited.end(); };
    for (const GraphNode& node : g.nodes) {
        if (!std::holds_alternative<node::Entry>(node.node_type) || seen(node.id)) continue;
        std::vector<std::string> cluster{node.id};
        std::vector<std::string> stack{node.id};
        visited.push_back(node.id);
        while (!stack.empty()) {
            // The id is copied, not referenced, because pop_back destroys the element a reference
            // would point to.
            const std::string current = stack.back();
            stack.pop_back();
            for (const GraphEdge& e : g.edges) {
                if (!std::holds_alternative<edge::Correlation>(e.edge_type)) continue;
                // Correlation edges are walked both ways: next is the far end whenever current is
                // either end.
                const std::string* next = e.from == current ? &e.to : e.to == current ? &e.from : nullptr;
                // Marking a node when it is pushed keeps it from entering the stack twice, so a
                // cluster holds no duplicates.
                if (next == nullptr || seen(*next)) continue;
                visited.push_back(*next);
                cluster.push_back(*next);
                stack.push_back(*next);
            }
        }
        if (cluster.size() >= 3) clusters.push_back(cluster);
    }
    return clusters;
}

// Trades drawn to reach every branch: prices around a few centres, of both signs,
// zero, NaN and infinite; profits of zero and NaN; equal and extreme times; every
// exit reason; sides long, short and neither.
inline std::vector<TradeResult> random_trades(std::uint64_t seed, std::size_t n) {
    // A fixed seed gives the same trades with a given standard library. The distributions, unlike
    // mt19937_64 itself, may differ between libraries.
    std::mt19937_64 rng(seed);
    const auto pick = [&](const auto& options) { return options[rng() % options.size()]; };
    const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    constexpr auto min_time = std::numeric_limits<std::int64_t>::min();
    constexpr auto max_time = std::numeric_limits<std::int64_t>::max();
    std::vector<TradeResult> trades;
    for (std::size_t k = 0; k < n; ++k) {
        TradeResult t;
        const double centre = pick(std::vector<double>{100.0, 104.0, 300.0, -50.0, 0.0, nan, inf, 1e-300});
        // The factor lies in [0.94, 1.06), so draws around 100 and 104 fall on both sides of the 5
        // % grouping bound. NaN, infinite and zero centres stay NaN, infinite and zero.
        t.entry_price = centre * (1.0 + uniform(-0.06, 0.06));
        t.exit_price = uniform(-5.0, 500.0);
        // The options list is built before pick draws its index. The draws an unchosen option
        // consumed still advance the generator, so the sequence is fixed for a seed.
        t.entry_time = pick(std::vector<std::int64_t>{static_cast<std::int64_t>(rng() % 50), -7, min_time, max_time,
                                                      static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000});
        t.exit_time = pick(std::vector<std::int64_t>{t.entry_time, min_time, max_time,
                                                     static_cast<std::int64_t>(rng() % 100)});
        // Zero, negative zero and NaN all take the not-a-win branch of the streak labels.
        t.pnl = pick(std::vector<double>{0.0, -0.0, nan, uniform(-10.0, 10.0), uniform(-10.0, 10.0)});
        t.exit_reason = static_cast<ExitReason>(rng() % exit_reason_count);
        t.side = pick(std::vector<std::string>{"long", "short", "flat"});
        t.quantity = pick(std::vector<double>{1.0, 2.5, nan});
        trades.push_back(t);
    }
    return trades;
}

}  // namespace vyr::analyzer::testing

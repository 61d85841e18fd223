/*
 * Tests how a graph is built from trades and then queried. Each trade adds an entry node and an
 * exit node joined by a temporal edge. Exits with the same reason are joined pairwise, each exit
 * is linked to the next trade's entry with a label for how both trades ended, and entries whose
 * price lies near a group's first price are correlated. Queries return the nodes in a time window,
 * the edges touching a node, and a node's index by its exact id. Answers for random trades are
 * checked against a reference graph that stores every edge. Named feature lists can be registered,
 * replaced and looked up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/backtest_json.hpp"
#include "graph_analyzer/graph.hpp"
#include "graph_analyzer_reference.hpp"
#include "graph_analyzer_trades.hpp"

namespace vyr::analyzer {
namespace {

using testing::all_edges;
using testing::make_trades;
using testing::trades_at;

constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();

// Reduces edges to (from, to) pairs, so edge lists compare without their kinds or weights.
std::vector<std::pair<std::string, std::string>> ends_of(const std::vector<GraphEdge>& edges) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : edges) out.emplace_back(e.from, e.to);
    return out;
}

// Collects the ends of edges whose variant holds Kind, in the order all_edges gives them.
template <class Kind>
std::vector<std::pair<std::string, std::string>> edges_of_kind(const GraphAnalyzer& g) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : all_edges(g)) {
        if (std::holds_alternative<Kind>(e.edge_type)) out.emplace_back(e.from, e.to);
    }
    return out;
}

std::vector<std::string> ids(const std::vector<GraphNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

// For every text the result reader refuses, from_json must fail with that reader's own message.
TEST(GraphConstruction, RefusedTextCarriesTheReaderMessage) {
    for (const std::string_view text : {"", "{", "[1, 2]", "{\"trades\": []}", "not json"}) {
        const auto expected = backtest_result_from_json(text);
        ASSERT_FALSE(expected.has_value()) << text;
        const auto analyzer = GraphAnalyzer::from_json(text);
        ASSERT_FALSE(analyzer.has_value()) << text;
        EXPECT_EQ(analyzer.error().message(), expected.error().message()) << text;
    }
}

// Writes a result with two trades as pretty JSON and reads it back; two trades give four nodes.
TEST(GraphConstruction, ReadsTheTradesOfAResultText) {
    BacktestResult result;
    const auto trades = trades_at({100.0, 250.0}, {3.0, -1.0}, ExitReason::TakeProfit);
    result.trades.assign(trades.begin(), trades.end());
    std::string text;
    json::JsonPrettyWriter w(text);
    write_json_pretty(result, w);
    const auto analyzer = GraphAnalyzer::from_json(text);
    ASSERT_TRUE(analyzer.has_value()) << analyzer.error().message();
    ASSERT_EQ(analyzer->trades().size(), 2u);
    EXPECT_EQ(analyzer->trades()[1].entry_price, 250.0);
    EXPECT_EQ(analyzer->node_count(), 4u);
}

// Queries on an empty graph return empty results rather than failing, including a lookup by an id
// that no node has.
TEST(GraphConstruction, NoTradesGiveAnEmptyGraph) {
    const GraphAnalyzer g({});
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_TRUE(all_edges(g).empty());
    EXPECT_TRUE(g.get_nodes_in_range(int64_min, int64_max).empty());
    EXPECT_TRUE(g.edges_of_node("entry_0").empty());
}

// The entry's signal_strength is expected to be 1.0, and the exit reason is stored as the text
// TakeProfit. The duration, 4600 - 1000 = 3600, appears on both the exit node and the temporal
// edge.
TEST(GraphConstruction, OneTradeGivesTwoNodesAndATemporalEdge) {
    const auto trades = make_trades({{1000, 4600, 100.0, 110.0, 9.5, ExitReason::TakeProfit, "long", 2.0}});
    const GraphAnalyzer g(trades);
    ASSERT_EQ(g.node_count(), 2u);

    const GraphNode entry = g.node(g.node_index("entry_0"));
    const auto& e = std::get<node::Entry>(entry.node_type);
    EXPECT_EQ(entry.timestamp, 1000);
    EXPECT_EQ(e.timestamp, 1000);
    EXPECT_EQ(e.price, 100.0);
    EXPECT_EQ(e.signal_strength, 1.0);
    EXPECT_EQ(e.volume, 2.0);
    EXPECT_TRUE(e.features.empty());
    EXPECT_TRUE(entry.metadata.empty());

    const GraphNode exit = g.node(g.node_index("exit_0"));
    const auto& x = std::get<node::Exit>(exit.node_type);
    EXPECT_EQ(exit.timestamp, 4600);
    EXPECT_EQ(x.price, 110.0);
    EXPECT_EQ(x.exit_reason, "TakeProfit");
    EXPECT_EQ(x.pnl, 9.5);
    EXPECT_EQ(x.duration, 4600 - 1000);

    ASSERT_EQ(g.edge_count(), 1u);
    const auto edges = all_edges(g);
    ASSERT_EQ(edges.size(), 1u);
    const GraphEdge& edge = edges[0];
    EXPECT_EQ(edge.from, "entry_0");
    EXPECT_EQ(edge.to, "exit_0");
    EXPECT_EQ(edge.weight, 1.0);
    const auto& t = std::get<edge::Temporal>(edge.edge_type);
    EXPECT_EQ(t.duration, 3600);
    EXPECT_EQ(t.weight, 1.0);
}

// Durations are exit minus entry. max - min and min - max overflow int64, yet the expected values
// are the limits themselves, so the difference is held at the limits rather than wrapping.
TEST(GraphConstruction, DurationsHoldAtTheIntegerLimits) {
    const auto trades = make_trades({{int64_min, int64_max}, {int64_max, int64_min}});
    const GraphAnalyzer g(trades);
    EXPECT_EQ(std::get<node::Exit>(g.node(g.node_index("exit_0")).node_type).duration, int64_max);
    EXPECT_EQ(std::get<node::Exit>(g.node(g.node_index("exit_1")).node_type).duration, int64_min);
    EXPECT_EQ(std::get<edge::Temporal>(all_edges(g)[0].edge_type).duration, int64_max);
}

TEST(GraphConstruction, ConsecutiveTradesAreLabelledByHowBothEnded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double first;
        double second;
        const char* label;
        double probability;
    };
    // A win means pnl above zero. A pnl of 0 counts as a loss, and so does NaN, which fails every
    // comparison. Streaks carry probability 0.7, LossToWin 0.6 and WinToLoss 0.5.
    for (const Case& c : {Case{5, 7, "WinningStreak", 0.7}, Case{-1, 0, "LosingStreak", 0.7},
                          Case{5, -2, "WinToLoss", 0.5}, Case{0, 3, "LossToWin", 0.6},
                          Case{nan, 1, "LossToWin", 0.6}, Case{2, nan, "WinToLoss", 0.5}}) {
        // Distinct exit reasons and far-apart prices: the consecutive edge is the only other edge.
        auto trades = trades_at({100.0, 1000.0}, {c.first, c.second});
        // A different exit reason prevents a same-reason edge, and prices 100 and 1000 are too far
        // apart to correlate, leaving two temporal edges and the consecutive one.
        trades[1].exit_reason = ExitReason::StopLoss;
        const GraphAnalyzer g(trades);
        const auto edges = all_edges(g);
        ASSERT_EQ(edges.size(), 3u) << c.label;
        // The consecutive edge comes third, after both temporal edges.
        const GraphEdge& e = edges[2];
        EXPECT_EQ(e.from, "exit_0");
        EXPECT_EQ(e.to, "entry_1");
        EXPECT_EQ(e.weight, 0.5);
        const auto& p = std::get<edge::Pattern>(e.edge_type);
        EXPECT_EQ(p.pattern_type, c.label) << c.first << " " << c.second;
        EXPECT_EQ(p.probability, c.probability);
    }
}

// Prices grow by a factor of three, so no two entries correlate.
TEST(GraphConstruction, ExitsWithOneReasonAreJoinedPairwise) {
    auto trades = trades_at({100, 300, 900, 2700, 8100, 24300}, {1, 1, 1, 1, 1, 1}, ExitReason::TakeProfit);
    trades[2].exit_reason = ExitReason::StopLoss;
    trades[5].exit_reason = ExitReason::StopLoss;
    const GraphAnalyzer g(trades);
    std::vector<std::pair<std::string, std::string>> same_reason;
    for (const auto& e : all_edges(g)) {
        const auto* p = std::get_if<edge::Pattern>(&e.edge_type);
        if (p == nullptr || !p->pattern_type.starts_with("SameExitReason_")) continue;
        const GraphNode from_node = g.node(g.node_index(e.from));
        const auto& from = std::get<node::Exit>(from_node.node_type);
        EXPECT_EQ(p->pattern_type, "SameExitReason_" + from.exit_reason);
        EXPECT_EQ(p->probability, 0.8);
        // Every same-reason edge carries probability 0.8 and weight 0.6.
        EXPECT_EQ(e.weight, 0.6);
        same_reason.emplace_back(e.from, e.to);
    }
    // Four take-profit exits (0, 1, 3, 4) give 4*3/2 pairs, two stop-loss exits one; each from the lower index.
    std::vector<std::pair<std::string, std::string>> expected;
    const std::vector<std::vector<int>> groups{{0, 1, 3, 4}, {2, 5}};
    for (const auto& group : groups) {
        for (std::size_t a = 0; a < group.size(); ++a) {
            for (std::size_t b = a + 1; b < group.size(); ++b) {
                expected.emplace_back("exit_" + std::to_string(group[a]), "exit_" + std::to_string(group[b]));
            }
        }
    }
    // Sorting both lists compares them as sets, so the order in which pairs are generated is left
    // unchecked.
    std::ranges::sort(same_reason);
    std::ranges::sort(expected);
    EXPECT_EQ(same_reason, expected);
}

TEST(GraphConstruction, EntriesNearAGroupsFirstPriceAreCorrelated) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Ends = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<double> prices;
        Ends expected;
    };
    // In "first group wins", 103 joins the group of 100 and 205 the group of 200. NaN prices
    // correlate with nothing, not even each other, and neither do two prices of exactly zero.
    const std::vector<Case> cases{
        // 104 and 95 lie within 5% of 100 (exactly 5% for 95), 106 does not.
        {"five percent", {100, 104, 106, 95}, {{"entry_0", "entry_1"}, {"entry_0", "entry_3"}, {"entry_1", "entry_3"}}},
        // Only the first member's price counts: 104.9 is near 100, 109 is near 104.9 but not 100.
        {"first member", {100, 104.9, 109}, {{"entry_0", "entry_1"}}},
        {"first group wins", {100, 200, 103, 205}, {{"entry_0", "entry_2"}, {"entry_1", "entry_3"}}},
        {"nan first price", {nan, nan, 100, 101}, {{"entry_2", "entry_3"}}},
        {"zero first price", {0, 0, 0.0001}, {}},
        // Negative prices group by distance too, not by the sign of the ratio.
        {"negative first price", {-100, -104, 1000, 5}, {{"entry_0", "entry_1"}}},
    };
    for (const Case& c : cases) {
        // Every trade gets pnl 1 and the same default exit, so only the correlation edges differ
        // between cases.
        const GraphAnalyzer g(trades_at(c.prices, std::vector<double>(c.prices.size(), 1.0)));
        EXPECT_EQ(edges_of_kind<edge::Correlation>(g), c.expected) << c.name;
        for (const auto& e : all_edges(g)) {
            if (const auto* k = std::get_if<edge::Correlation>(&e.edge_type)) {
                // Every correlation edge carries correlation 0.75, significance 0.9 and weight
                // 0.4.
                EXPECT_EQ(k->correlation, 0.75);
                EXPECT_EQ(k->significance, 0.9);
                EXPECT_EQ(e.weight, 0.4);
            }
        }
    }
}

TEST(GraphConstruction, EdgesStandKindAfterKind) {
    // Edges are stored kind by kind: temporal, then same-reason, then consecutive, then
    // correlation.
    const auto trades = trades_at({100, 101, 102}, {1, -1, 1}, ExitReason::TakeProfit);
    const GraphAnalyzer g(trades);
    // 3 temporal, 3 same-reason, 2 consecutive, 3 correlation.
    std::vector<std::string> kinds;
    for (const auto& e : all_edges(g)) {
        // Each kind exposes a tag with its name. Consecutive edges share the Pattern tag, so they
        // are told apart by a pattern_type not starting with "Same".
        std::visit([&](const auto& k) { kinds.emplace_back(k.tag); }, e.edge_type);
        if (const auto* p = std::get_if<edge::Pattern>(&e.edge_type); p && !p->pattern_type.starts_with("Same")) {
            kinds.back() = "Consecutive";
        }
    }
    const std::vector<std::string> expected{"Temporal", "Temporal",    "Temporal",    "Pattern",
                                            "Pattern",  "Pattern",     "Consecutive", "Consecutive",
                                            "Correlation", "Correlation", "Correlation"};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(ends_of(all_edges(g)).front(), std::make_pair(std::string("entry_0"), std::string("exit_0")));
}

TEST(GraphQueries, NodesInRangeByTimeThenByInsertion) {
    // Trade 1 opens when trade 0 closes; trade 2 opens and closes at once.
    const auto trades = make_trades({{10, 20}, {20, 30}, {30, 30}});
    const GraphAnalyzer g(trades);
    EXPECT_EQ(ids(g.get_nodes_in_range(int64_min, int64_max)),
              (std::vector<std::string>{"entry_0", "exit_0", "entry_1", "exit_1", "entry_2", "exit_2"}));
    EXPECT_EQ(ids(g.get_nodes_in_range(20, 20)), (std::vector<std::string>{"exit_0", "entry_1"}));
    EXPECT_EQ(ids(g.get_nodes_in_range(30, 30)), (std::vector<std::string>{"exit_1", "entry_2", "exit_2"}));
    EXPECT_EQ(ids(g.get_nodes_in_range(11, 19)), std::vector<std::string>{});
    // A range whose start exceeds its end is empty rather than reversed.
    EXPECT_EQ(ids(g.get_nodes_in_range(21, 10)), std::vector<std::string>{});
    EXPECT_EQ(ids(g.get_nodes_in_range(int64_max, int64_min)), std::vector<std::string>{});
}

TEST(GraphQueries, EdgesOfANodeInEdgeOrder) {
    // Prices 100, 500 and 2500 never correlate, so a node's edges are its temporal, same-reason
    // and consecutive edges, listed whichever end the node is and in storage order.
    const auto trades = trades_at({100, 500, 2500}, {1, 1, 1}, ExitReason::TakeProfit);
    const GraphAnalyzer g(trades);
    using Ends = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ends_of(g.edges_of_node("exit_0")),
              (Ends{{"entry_0", "exit_0"}, {"exit_0", "exit_1"}, {"exit_0", "exit_2"}, {"exit_0", "entry_1"}}));
    EXPECT_EQ(ends_of(g.edges_of_node("entry_1")), (Ends{{"entry_1", "exit_1"}, {"exit_0", "entry_1"}}));
    // Only the exact ids name nodes.
    for (const std::string_view id : {"exit_9", "Exit_0", "exit_", "entry_01", "entry_00", "entry_-0", "entry_+1",
                                      "entry_1 ", " entry_1", "entry_0x1", "entry_18446744073709551617", "entry",
                                      "", "exit_3", "node_1"}) {
        EXPECT_TRUE(g.edges_of_node(id).empty()) << id;
        // no_node is the index returned when no node has the id.
        EXPECT_EQ(g.node_index(id), GraphAnalyzer::no_node) << id;
    }
}

TEST(GraphQueries, AnswersAgreeWithTheStoredEdgeList) {
    // Every answer is compared with the graph built the plain way: all edges stored.
    for (const std::size_t n : {0, 1, 2, 5, 40, 150}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            const auto trades = testing::random_trades(seed * 1000 + n, n);
            const GraphAnalyzer g(trades);
            const testing::ReferenceGraph reference = testing::reference_graph(trades);
            const std::string where = "n=" + std::to_string(n) + " seed=" + std::to_string(seed);

            // Counts, time order, each node's index and JSON text, and the JSON text of each
            // node's edges must all match the reference.
            ASSERT_EQ(g.edge_count(), reference.edges.size()) << where;
            ASSERT_EQ(g.node_count(), reference.nodes.size()) << where;
            std::vector<GraphNode> by_time = reference.nodes;
            // stable_sort keeps the reference's insertion order among equal timestamps, matching
            // the tie rule tested above.
            std::ranges::stable_sort(by_time, {}, &GraphNode::timestamp);
            EXPECT_EQ(ids(g.get_nodes_in_range(int64_min, int64_max)), ids(by_time)) << where;
            for (std::size_t i = 0; i < reference.nodes.size(); ++i) {
                const GraphNode& node = reference.nodes[i];
                EXPECT_EQ(g.node_index(node.id), i) << where;
                EXPECT_EQ(testing::json_text(g.node(i)), testing::json_text(node)) << where;
                std::vector<std::string> edges;
                for (const GraphEdge& e : g.edges_of_node(node.id)) edges.push_back(testing::json_text(e));
                EXPECT_EQ(edges, testing::reference_edges_of(reference, node.id)) << where << " " << node.id;
            }
        }
    }
}

// Registering a name again replaces its list without raising the count; an empty list still counts
// as a feature.
TEST(GraphFeatures, RegisteredListsReplaceAndCount) {
    GraphAnalyzer g(trades_at({100}, {1}));
    EXPECT_EQ(g.feature_count(), 0u);
    g.register_feature("a", {1.0, 2.0});
    g.register_feature("b", {});
    g.register_feature("a", {3.0});
    EXPECT_EQ(g.feature_count(), 2u);
    EXPECT_EQ(g.calculate_feature("a").value(), std::vector<double>{3.0});
    EXPECT_EQ(g.calculate_feature("b").value(), std::vector<double>{});
    // feature returns a pointer, which is null for an unknown name.
    ASSERT_NE(g.feature("a"), nullptr);
    EXPECT_EQ(g.feature("c"), nullptr);
}

TEST(GraphFeatures, UnknownFeatureIsNotFound) {
    GraphAnalyzer g({});
    const auto missing = g.calculate_feature("x y");
    ASSERT_FALSE(missing.has_value());
    // The error message quotes the name exactly as given, space included.
    EXPECT_EQ(missing.error().message(), "Feature 'x y' not found");
}

}  // namespace
}  // namespace vyr::analyzer

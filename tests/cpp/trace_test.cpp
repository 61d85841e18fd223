/*
 * Tests the in-memory trace model. create() gives an empty trace dated with the current Unix time
 * in seconds. trade_pairs matches Exit nodes to Entry nodes by entry_id, and trade_statistics
 * summarises the profit of those pairs. Also checked are the kind, id and exit-reason name
 * helpers, and that a copied trace holds its own texts. entry and exit_of fix every field except
 * ids and profit, so only those vary between cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "graph_backtester/trace.hpp"

namespace vyr::graph {
namespace {

// time defaults to 1 and direction is 1, with no signal id.
EntryNode entry(std::string id, std::int64_t time = 1) { return EntryNode{std::move(id), time, 100.0, 1.0, 1, {}}; }

// Every exit made here uses StrategyExit; id defaults to "x" for cases where the exit's own id is
// not checked.
ExitNode exit_of(std::string entry_id, double pnl, std::string id = "x") {
    return ExitNode{std::move(id), 2, 110.0, pnl, GraphExitReason::StrategyExit, std::move(entry_id)};
}

// Writes each pair as "entry>exit" in the order trade_pairs returns them, so one vector comparison
// checks both membership and order.
std::vector<std::string> pair_ids(const GraphExecutionTrace& t) {
    std::vector<std::string> ids;
    for (const auto& p : t.trade_pairs()) ids.push_back(p.entry.id + ">" + p.exit.id);
    return ids;
}

TEST(GraphTraceModel, NewTraceIsEmptyAndDatedNow) {
    using namespace std::chrono;
    // created_at is checked against a window, because the seconds counter can tick between the two
    // reads.
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const GraphExecutionTrace t = GraphExecutionTrace::create();
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(t.nodes.empty() && t.edges.empty() && t.metadata.empty());
    EXPECT_GE(t.created_at, before);
    EXPECT_LE(t.created_at, after);
}

// An id pairs only when it names an Entry: s1 first names a Feature, so its exit stays unpaired
// even though an Entry with that id comes later. An exit may also appear before its entry.
TEST(GraphTraceModel, Pairing) {
    GraphExecutionTrace t;
    t.nodes = {
        exit_of("e0", 1.0, "x0"),                                   // before its entry: still pairs
        entry("e0"),
        FeatureNode{"s1", "close", 1.0, 1},                         // id s1 first names a Feature
        exit_of("s1", 1.0, "x1"),                                   // so no pair...
        entry("s1"),                                                // ...even with a later Entry
        entry("e2"),
        exit_of("e2", 1.0, "x2a"),
        exit_of("e2", 1.0, "x2b"),                                  // two exits share one entry
        exit_of("unknown", 1.0, "x3"),                              // names no node
        entry("e4"),                                                // no exit names it
        entry("e2"),                                                // a later Entry with a used id
    };
    // Pairs follow the order of their exits in nodes, and one entry can pair with several exits.
    // trade_pair_count must agree with the number of pairs.
    EXPECT_EQ(pair_ids(t), (std::vector<std::string>{"e0>x0", "e2>x2a", "e2>x2b"}));
    EXPECT_EQ(t.trade_pair_count(), 3u);
}

// With no pairs the statistics map is empty rather than filled with zeros.
TEST(GraphTraceModel, NoPairsNoStatistics) {
    GraphExecutionTrace empty;
    EXPECT_TRUE(empty.trade_pairs().empty());
    EXPECT_TRUE(empty.trade_statistics().empty());
    GraphExecutionTrace entries_only;
    entries_only.nodes = {entry("a"), entry("b")};
    EXPECT_TRUE(entries_only.trade_statistics().empty());
}

// For each profit i, entry e<i> is followed by exit x<i>, which names it.
GraphExecutionTrace with_pnls(const std::vector<double>& pnls) {
    GraphExecutionTrace t;
    for (std::size_t i = 0; i < pnls.size(); ++i) {
        const std::string id = std::string("e") + std::to_string(i);
        t.nodes.push_back(entry(id));
        t.nodes.push_back(exit_of(id, pnls[i], std::string("x") + std::to_string(i)));
    }
    return t;
}

// Zero profit counts as a trade but is neither a win nor a loss: {10, 0} gives a win_rate of 0.5.
// avg_loss stays negative. Traced for {3, -1, 0, -2, 7}: 2 wins averaging 5, 2 losses averaging
// -1.5, win_rate 0.4 and profit_factor 10 / 3. profit_factor is present only when there is a loss,
// which gives 8 keys instead of 7.
TEST(GraphTraceModel, Statistics) {
    struct Case {
        std::vector<double> pnls;
    };
    const Case cases[] = {{{10, 10, 10, -5}}, {{10, 20}}, {{-4, -6}}, {{10, 0}}, {{3, -1, 0, -2, 7}}};
    for (const auto& c : cases) {
        const auto stats = with_pnls(c.pnls).trade_statistics();
        double n = 0, wins = 0, losses = 0, total = 0, gross_win = 0, gross_loss = 0;
        for (double p : c.pnls) {
            ++n;
            total += p;
            if (p > 0) ++wins, gross_win += p;
            if (p < 0) ++losses, gross_loss += p;
        }
        const double avg_win = wins > 0 ? gross_win / wins : 0.0;
        const double avg_loss = losses > 0 ? gross_loss / losses : 0.0;
        EXPECT_EQ(stats.at("total_trades"), n);
        EXPECT_EQ(stats.at("winning_trades"), wins);
        EXPECT_EQ(stats.at("losing_trades"), losses);
        EXPECT_EQ(stats.at("win_rate"), wins / n);
        EXPECT_EQ(stats.at("total_pnl"), total);
        EXPECT_EQ(stats.at("avg_win"), avg_win);
        EXPECT_EQ(stats.at("avg_loss"), avg_loss);
        if (losses > 0) {
            EXPECT_EQ(stats.at("profit_factor"), gross_win / std::fabs(gross_loss));
            EXPECT_EQ(stats.size(), 8u);
        } else {
            EXPECT_FALSE(stats.contains("profit_factor"));
            EXPECT_EQ(stats.size(), 7u);
        }
    }
    // Gross profit over gross loss: 30 / 5. The ratio of the averages, 10 / 5, once gave 2.0.
    EXPECT_EQ(with_pnls({10, 10, 10, -5}).trade_statistics().at("profit_factor"), 6.0);
    // Only losses: no gross profit.
    EXPECT_EQ(with_pnls({-4, -6}).trade_statistics().at("profit_factor"), 0.0);
}

// NaN is neither above nor below zero, so it adds to total_trades only, yet it still makes
// total_pnl NaN.
TEST(GraphTraceModel, NaNProfitCountsOnlyAsTrade) {
    const auto stats = with_pnls({std::numeric_limits<double>::quiet_NaN(), 5.0}).trade_statistics();
    EXPECT_EQ(stats.at("total_trades"), 2.0);
    EXPECT_EQ(stats.at("winning_trades"), 1.0);
    EXPECT_EQ(stats.at("losing_trades"), 0.0);
    EXPECT_TRUE(std::isnan(stats.at("total_pnl")));
}

TEST(GraphTraceModel, NodeKindsAndIds) {
    const std::vector<Node> nodes{entry("a"), exit_of("a", 1.0, "b"), SignalNode{"c", "buy", 1.0, 1, {}},
                                  FeatureNode{"d", "f", 1.0, 1},   PatternNode{"e", "p", 0.5, 1, {}},
                                  MetricNode{"f", "m", 1.0, 1, ""}};
    const char* kinds[] = {"Entry", "Exit", "Signal", "Feature", "Pattern", "Metric"};
    const char* ids[] = {"a", "b", "c", "d", "e", "f"};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(node_kind_name(nodes[i]), kinds[i]);
        EXPECT_EQ(node_id(nodes[i]), ids[i]);
    }
    const char* reasons[] = {"TakeProfit", "StopLoss", "StrategyExit", "EndOfData", "MaxHoldTime"};
    // Casting 0 to 4 walks the enum in declaration order, so the names must follow that order.
    for (int r = 0; r < 5; ++r) EXPECT_EQ(graph_exit_reason_name(static_cast<GraphExitReason>(r)), reasons[r]);
}

// Ids are kept as a word and a trailing number; every text comes back as it was and
// pairs only with the same text.
TEST(GraphTraceModel, IdTextsKeptExactly) {
    // The list includes leading zeros, the empty id, numbers beyond 64 bits, a sign and non-ASCII
    // text. Every one must come back as the same text.
    const std::vector<std::string> ids{"feat_12", "n8",  "a007", "x",  "",     "0", "00", "18446744073709551615",
                                       "id_18446744073709551614", "99999999999999999999999", "e-1", "é9"};
    GraphExecutionTrace t;
    for (const auto& id : ids) {
        t.nodes.push_back(entry(id));
        t.nodes.push_back(exit_of(id, 1.0, "x_" + id));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(node_id(t.nodes[2 * i]), ids[i]);
    std::vector<std::string> expected;
    for (const auto& id : ids) expected.push_back(id + ">x_" + id);
    EXPECT_EQ(pair_ids(t), expected);
    // "a7" is not "a007", nor "x_" the empty id's exit.
    GraphExecutionTrace other;
    // Neither exit names "a7" as an Entry id: "a007" and "a7x" are different texts, so there are
    // no pairs.
    other.nodes = {entry("a007"), exit_of("a7", 1.0), entry("a7x"), exit_of("a7", 1.0)};
    EXPECT_TRUE(other.trade_pairs().empty());
}

// A copy holds texts of its own: it reads the same after the original is gone.
TEST(GraphTraceModel, CopyOwnsItsTexts) {
    auto original = std::make_unique<GraphExecutionTrace>();
    original->nodes = {FeatureNode{"feat_1", "a name longer than the small-string buffer", 1.5, 3},
                       MetricNode{"n2", "PortfolioSnapshot", 2.0, 4, "balance=2.00, drawdown=0.00%"}};
    GraphExecutionTrace copy = *original;
    // The original is destroyed before the copy is read, so the copy must not depend on any of its
    // storage.
    original.reset();
    copy.nodes.push_back(FeatureNode{"feat_3", "a name longer than the small-string buffer", 7.0, 5});
    EXPECT_EQ(std::get<FeatureNode>(copy.nodes[0]).name, "a name longer than the small-string buffer");
    EXPECT_EQ(std::get<MetricNode>(copy.nodes[1]).context, "balance=2.00, drawdown=0.00%");
    EXPECT_EQ(std::get<FeatureNode>(copy.nodes[2]).id, "feat_3");
    EXPECT_EQ(copy.nodes.features()[0].name, copy.nodes.features()[1].name);  // still one shared text
}

}  // namespace
}  // namespace vyr::graph

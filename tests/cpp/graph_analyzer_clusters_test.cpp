/*
 * Tests the correlation clusters built from groups of entry prices, the standard pattern run that
 * chains fixed queries with those clusters and prints one summary line, and the figures summed
 * over a list of matches. Trades come from helpers that set entry prices and profits. For random
 * trades, the expected clusters come from a reference walk over a fully stored edge list. Console
 * output goes to a temporary file and is read back, so the printed line can be compared exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "graph_analyzer/clusters.hpp"
#include "graph_analyzer_reference.hpp"
#include "graph_analyzer_trades.hpp"

namespace vyr::analyzer {
namespace {

using testing::make_trades;
using testing::trades_at;

// Everything written to a temporary file by `write`.
template <class Write>
std::string captured(Write&& write) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    write(file);
    // Writing leaves the file position at the end; without rewinding, the first fgetc would return
    // EOF and the captured text would be empty.
    std::rewind(file);
    std::string text;
    // Bytes are read one at a time until EOF, so multi-byte UTF-8 such as the emoji in the summary
    // line arrives as its raw bytes.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

// Builds a bare match with only id, confidence and optional outcome set, which is all the
// statistics tests read.
PatternMatch match_with(double confidence, std::optional<PatternOutcome> outcome) {
    PatternMatch m;
    m.pattern_id = "p";
    m.confidence = confidence;
    m.outcome = std::move(outcome);
    return m;
}

// No trades, a lone pair of close prices, and four entries where only 100 and 101 lie close all
// give no cluster, so a group needs at least three members.
TEST(CorrelationClusters, SmallOrMissingGroupsGiveNone) {
    EXPECT_TRUE(find_correlation_clusters(GraphAnalyzer({})).empty());
    EXPECT_TRUE(find_correlation_clusters(GraphAnalyzer(trades_at({100, 101}, {1, 1}))).empty());
    EXPECT_TRUE(find_correlation_clusters(GraphAnalyzer(trades_at({100, 200, 400, 101}, {1, 1, 1, 1}))).empty());
}

// Three close prices form one group. Confidence is the share of winning trades (2 of 3, since -5
// loses), and pnl is the mean: (10 - 5 + 3) / 3 = 8/3. Duration and both times are zero, and
// features stay empty.
TEST(CorrelationClusters, OneGroupOfThree) {
    const GraphAnalyzer g(trades_at({100, 101, 102}, {10, -5, 3}));
    const auto clusters = find_correlation_clusters(g);
    ASSERT_EQ(clusters.size(), 1u);
    const PatternMatch& c = clusters[0];
    EXPECT_EQ(c.pattern_id, "correlation_cluster_0");
    EXPECT_EQ(c.nodes.to_vector(), (std::vector<std::string>{"entry_0", "entry_1", "entry_2"}));
    EXPECT_DOUBLE_EQ(c.confidence, 2.0 / 3.0);
    ASSERT_TRUE(c.outcome.has_value());
    EXPECT_TRUE(c.outcome->success);
    EXPECT_DOUBLE_EQ(c.outcome->pnl, (10.0 - 5.0 + 3.0) / 3.0);
    EXPECT_EQ(c.outcome->duration, 0);
    EXPECT_EQ(c.outcome->exit_reason, "Cluster Analysis");
    EXPECT_EQ(c.start_time, 0);
    EXPECT_EQ(c.end_time, 0);
    EXPECT_TRUE(c.features.empty());
}

// Two wins of four give confidence 0.5. Success needs a share above one half, so exactly half is
// no success, and the profits cancel to a mean of 0.
TEST(CorrelationClusters, ExactlyHalfWinningIsNoSuccess) {
    const auto clusters = find_correlation_clusters(GraphAnalyzer(trades_at({100, 100, 100, 100}, {1, 1, -1, -1})));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].confidence, 0.5);
    EXPECT_FALSE(clusters[0].outcome->success);
    EXPECT_EQ(clusters[0].outcome->pnl, 0.0);
}

// Ids must follow the order in which groups are numbered, but member lists are sorted before
// comparing, so the test does not fix which group comes first.
TEST(CorrelationClusters, GroupsAreNumberedInTheOrderFound) {
    // Group A: trades 0, 2, 4; group B: trades 1, 3, 5, 6; trade 7 alone.
    const GraphAnalyzer g(trades_at({100, 500, 101, 502, 99, 505, 498, 2000}, {1, -1, 1, -1, -1, 1, -1, 1}));
    const auto clusters = find_correlation_clusters(g);
    ASSERT_EQ(clusters.size(), 2u);
    std::vector<std::vector<std::string>> members;
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        EXPECT_EQ(clusters[k].pattern_id, "correlation_cluster_" + std::to_string(k));
        auto nodes = clusters[k].nodes.to_vector();
        std::ranges::sort(nodes);
        members.push_back(nodes);
    }
    std::ranges::sort(members);
    EXPECT_EQ(members, (std::vector<std::vector<std::string>>{{"entry_0", "entry_2", "entry_4"},
                                                                {"entry_1", "entry_3", "entry_5", "entry_6"}}));
    for (const auto& c : clusters) {
        // Group A has profits 1, 1, -1 (2 of 3 winning); group B has -1, -1, 1, -1 (1 of 4, 0.25).
        const double expected = c.nodes.size() == 3 ? 2.0 / 3.0 : 0.25;
        EXPECT_DOUBLE_EQ(c.confidence, expected);
    }
}

// For several sizes and seeds, members, win share and mean pnl are compared with the reference
// clustering; members are compared in the reference's own order here, unsorted.
TEST(CorrelationClusters, AgreeWithAWalkOverTheStoredEdgeList) {
    for (const std::size_t n : {0, 3, 40, 150}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            const auto trades = testing::random_trades(seed * 31 + n, n);
            const auto clusters = find_correlation_clusters(GraphAnalyzer(trades));
            const auto expected = testing::reference_clusters(testing::reference_graph(trades));
            ASSERT_EQ(clusters.size(), expected.size()) << n << " " << seed;
            for (std::size_t k = 0; k < clusters.size(); ++k) {
                EXPECT_EQ(clusters[k].nodes.to_vector(), expected[k]);
                double pnl = 0.0;
                std::size_t wins = 0;
                for (const std::string& id : expected[k]) {
                    // Node ids have the form entry_<index>; substr(6) drops the six characters of
                    // "entry_" to recover the trade index.
                    const double trade_pnl = trades[std::stoul(id.substr(6))].pnl;
                    pnl += trade_pnl;
                    wins += trade_pnl > 0.0 ? 1 : 0;
                }
                const double size = static_cast<double>(expected[k].size());
                // The expected value is the same division as a plain count, so exact equality is
                // required rather than a tolerance.
                EXPECT_EQ(clusters[k].confidence, static_cast<double>(wins) / size);
                const double mean = pnl / size;
                // Equality is exact, except that a NaN mean must be matched by a NaN pnl, since
                // NaN compares unequal to itself.
                EXPECT_TRUE(clusters[k].outcome->pnl == mean || (std::isnan(mean) && std::isnan(clusters[k].outcome->pnl)));
            }
        }
    }
}

// Runs the standard pattern set on four trades in one price group and checks the order of ids:
// every match of each query in turn, then the cluster.
TEST(StandardPatterns, QueriesThenClustersWithTheSummaryLine) {
    // Four trades in one price group: long TP win, short TP win, long SL loss, short signal win.
    const GraphAnalyzer g(make_trades({
        {0, 10, 100, 110, 10, ExitReason::TakeProfit, "long"},
        {20, 30, 101, 99, 2, ExitReason::TakeProfit, "short"},
        {40, 50, 102, 95, -7, ExitReason::StopLoss, "long"},
        {60, 70, 100, 98, 2, ExitReason::Signal, "short"},
    }));
    std::vector<PatternMatch> matches;
    const std::string line = captured([&](std::FILE* console) {
        // An ASSERT inside the lambda returns only from the lambda, leaving matches empty so the
        // later comparisons fail instead.
        auto found = find_hedge_fund_patterns(g, console);
        ASSERT_TRUE(found.has_value());
        matches = std::move(*found);
    });

    // Each profitable trade matches queries 1, 2 and 4; each long take-profit trade query 3; one cluster.
    std::vector<std::string> expected;
    // Trades 0, 1 and 3 have positive pnl; trade 2 lost.
    const std::vector<std::string> profitable{"0", "1", "3"};
    for (const auto& k : profitable) expected.push_back("pattern_entry_" + k + "_WinningStreak__to__WinningStreak__to__Profitable_Trade");
    for (const auto& k : profitable) expected.push_back("pattern_entry_" + k + "_LossToWin__to__Profitable_Trade");
    // Only trade 0 is a long take-profit win; the other take-profit trade is short.
    expected.push_back("pattern_entry_0_High_Confidence_Long__to__TP_Hit");
    for (const auto& k : profitable) expected.push_back("pattern_entry_" + k + "_High_Vol_Regime__to__Profitable_Trade");
    expected.push_back("correlation_cluster_0");

    std::vector<std::string> ids;
    for (const auto& m : matches) ids.push_back(m.pattern_id);
    EXPECT_EQ(ids, expected);
    // matches[6] is the single match of the third query, where two of three conditions hold;
    // matches[0] is a match of the first query.
    EXPECT_DOUBLE_EQ(matches[6].confidence, 0.85);
    EXPECT_DOUBLE_EQ(matches[0].confidence, 0.9);
    const std::string count = std::to_string(expected.size());
    // All ids are distinct, so both counts in the summary equal the length of the list.
    EXPECT_EQ(line, "🔧 GraphAnalyzer: Found " + count + " total patterns, " + count + " unique after deduplication\n");
}

// With no trades, the run still succeeds and prints the summary with zero counts.
TEST(StandardPatterns, NoTradesFindNothing) {
    const std::string line = captured([](std::FILE* console) {
        const auto found = find_hedge_fund_patterns(GraphAnalyzer({}), console);
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->empty());
    });
    EXPECT_EQ(line, "🔧 GraphAnalyzer: Found 0 total patterns, 0 unique after deduplication\n");
}

TEST(PatternStatistics, EmptyListGivesNoFigures) { EXPECT_TRUE(get_pattern_statistics({}).empty()); }

// success_rate counts successful outcomes over all matches, total_pnl sums outcome pnl (5 - 2 =
// 3), and avg_confidence averages confidences: (0.9 + 0.6) / 2 = 0.75.
TEST(PatternStatistics, FiguresOverOutcomesAndConfidences) {
    const std::vector<PatternMatch> matches{match_with(0.9, PatternOutcome{true, 5.0, 0, ""}),
                                            match_with(0.6, PatternOutcome{false, -2.0, 0, ""})};
    const auto s = get_pattern_statistics(matches);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.at("total_matches"), 2.0);
    EXPECT_EQ(s.at("success_rate"), 0.5);
    EXPECT_EQ(s.at("total_pnl"), 5.0 - 2.0);
    EXPECT_DOUBLE_EQ(s.at("avg_confidence"), (0.9 + 0.6) / 2);
}

// A match without an outcome counts toward total_matches but adds no success and no pnl. The total
// is expected to be negative zero, which signbit tells apart from +0.0.
TEST(PatternStatistics, MatchesWithoutOutcomeAddNoProfit) {
    const std::vector<PatternMatch> matches{match_with(0.3, std::nullopt)};
    const auto s = get_pattern_statistics(matches);
    EXPECT_EQ(s.at("total_matches"), 1.0);
    EXPECT_EQ(s.at("success_rate"), 0.0);
    EXPECT_EQ(s.at("total_pnl"), 0.0);
    EXPECT_TRUE(std::signbit(s.at("total_pnl")));
    EXPECT_EQ(s.at("avg_confidence"), 0.3);
}

}  // namespace
}  // namespace vyr::analyzer

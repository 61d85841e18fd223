/*
 * Tests the text queries run over a trade graph: splitting a query into trimmed steps, reading
 * numbers, turning steps into conditions on features, direction and exit, comparing values, and
 * matching trades. Each matching trade gives one match, and its confidence, nodes, time window and
 * outcome come from that trade. describe renders parsed conditions as text, so whole condition
 * lists compare as single strings. A query with an unreadable threshold fails as a whole instead
 * of dropping that step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "graph_analyzer/queries.hpp"
#include "graph_analyzer_reference.hpp"
#include "graph_analyzer_trades.hpp"

namespace vyr::analyzer {
namespace {

using testing::make_trades;
using testing::trades_at;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A condition list as text, e.g. "Feature(ML_Confidence > 0.7) Direction(Long) Exit(TakeProfit)".
std::string describe(const std::vector<PatternCondition>& conditions) {
    std::ostringstream out;
    for (const auto& c : conditions) {
        // A space goes before every condition but the first.
        if (!out.str().empty()) out << ' ';
        if (const auto* f = std::get_if<condition::Feature>(&c)) {
            // Only Greater prints as ">"; every other operator prints as "<".
            out << "Feature(" << f->name << (f->op == CompareOp::Greater ? " > " : " < ") << f->threshold << ')';
        } else if (const auto* d = std::get_if<condition::Direction>(&c)) {
            out << "Direction(";
            for (const auto& n : d->names) out << n;
            out << ')';
        } else {
            // Any condition that is neither a feature nor a direction is read as an exit label.
            out << "Exit(" << std::get<condition::ExitLabel>(c).label << ')';
        }
    }
    return out.str();
}

std::string describe_query(std::string_view query) {
    const auto conditions = parse_pattern_query(query);
    // Gives either the rendering or the parse error's text, so one string column covers both
    // outcomes in the tables below.
    return conditions ? describe(*conditions) : std::string(query_error_text(conditions.error()));
}

std::vector<std::string> match_ids(const std::vector<PatternMatch>& matches) {
    std::vector<std::string> out;
    // A match's first node is its trade's entry, so this yields the entry ids of the matching
    // trades.
    for (const auto& m : matches) out.push_back(m.nodes[0]);
    return out;
}

std::vector<PatternMatch> matches_of(const GraphAnalyzer& g, std::string_view query) {
    auto matches = find_patterns(g, query);
    EXPECT_TRUE(matches.has_value()) << query;
    // On failure the expectation is recorded and an empty list returned, so the calling test can
    // go on.
    return matches ? *matches : std::vector<PatternMatch>{};
}

// Parts are cut at the separator, trimmed of whitespace and kept even when empty, so a text made
// only of separators gives one more empty part than it has separators.
TEST(QuerySteps, SplitAndTrimKeepingEmptyParts) {
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(split_query_steps("a → b", "→"), (Parts{"a", "b"}));
    EXPECT_EQ(split_query_steps("", "→"), (Parts{""}));
    EXPECT_EQ(split_query_steps("→→", "→"), (Parts{"", "", ""}));
    EXPECT_EQ(split_query_steps(" \t x y \n→", "→"), (Parts{"x y", ""}));
    // Unicode spaces: ideographic space, no-break space, line separator.
    EXPECT_EQ(split_query_steps("\u3000a\u00a0→\u2028b c\u3000", "→"), (Parts{"a", "b c"}));
    // The separator may be any text, including a single ASCII character.
    EXPECT_EQ(split_query_steps("x > 0.5", ">"), (Parts{"x", "0.5"}));
    // A character that merely shares bytes with a space is kept (U+3001, U+00A1).
    EXPECT_EQ(split_query_steps("\u3001a\u00a1", "→"), (Parts{"\u3001a\u00a1"}));
}

TEST(QueryNumbers, DecimalAndSpecialForms) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Accepted forms include an optional sign, a leading or trailing point, an exponent, and inf,
    // Infinity or NaN in upper or lower case. Out-of-range exponents give infinity or zero, a zero
    // mantissa stays zero whatever its exponent, and subnormals such as 123456789e-320 are kept.
    // Empty text, a lone point or exponent, trailing spaces, hex, double signs, nan with a
    // payload, partial words and a comma decimal are all refused.
    for (const Case& c : {Case{"0.6", 0.6}, Case{"+2", 2.0}, Case{"-1.5e3", -1500.0}, Case{"1.", 1.0},
                          Case{".5", 0.5}, Case{"1E-2", 0.01}, Case{"007", 7.0}, Case{"inf", inf},
                          Case{"-Infinity", -inf}, Case{"INF", inf}, Case{"1e400", inf}, Case{"-1e400", -inf},
                          Case{"1e-400", 0.0}, Case{"0.000e999999999999999999", 0.0},
                          Case{"123456789e-320", 123456789e-320}, Case{"", std::nullopt}, Case{".", std::nullopt},
                          Case{"e5", std::nullopt}, Case{"1e", std::nullopt}, Case{"1e+", std::nullopt},
                          Case{"abc", std::nullopt}, Case{"1 ", std::nullopt}, Case{"0x10", std::nullopt},
                          Case{"+-1", std::nullopt}, Case{"nan(1)", std::nullopt}, Case{"infin", std::nullopt},
                          Case{"1,5", std::nullopt}}) {
        EXPECT_EQ(parse_query_number(c.text), c.value) << c.text;
    }
    // NaN is checked on its own because a NaN value never equals the expected optional.
    const auto parsed_nan = parse_query_number("NaN");
    ASSERT_TRUE(parsed_nan.has_value());
    EXPECT_TRUE(std::isnan(*parsed_nan));
}

TEST(QueryParsing, StepsBecomeConditions) {
    struct Case {
        const char* query;
        const char* conditions;
    };
    // A step without a known word adds nothing. Confidence words need a direction: High and Low
    // give ML_Confidence above 0.7 or below 0.4 plus the first direction named, and Mid gives
    // nothing. Vol words give Volatility_Regime above or below 0.5. A "name > number" step is a
    // feature test, but one with two ">" adds nothing. TP Hit, SL Hit and Profitable_Trade are
    // exits, and a bad number fails the whole query.
    for (const Case& c : {
             Case{"", ""},
             Case{"  →  → ", ""},
             Case{"High_Confidence", ""},
             Case{"High_Confidence_Long → TP Hit", "Feature(ML_Confidence > 0.7) Direction(Long) Exit(TakeProfit)"},
             Case{"Low_Confidence_Short", "Feature(ML_Confidence < 0.4) Direction(Short)"},
             Case{"Low_Confidence_Long_Short", "Feature(ML_Confidence < 0.4) Direction(Long)"},
             Case{"Mid_Confidence_Long", ""},
             Case{"High_Vol_Regime → Profitable_Trade", "Feature(Volatility_Regime > 0.5) Exit(Profitable)"},
             Case{"Low_Vol_Regime_Profitable_Trade", "Feature(Volatility_Regime < 0.5) Exit(Profitable)"},
             Case{"Mid_Vol_Regime", ""},
             Case{"ML_Confidence > 0.6", "Feature(ML_Confidence > 0.6)"},
             Case{"a > 1 > 2", ""},
             Case{"Long", "Direction(Long)"},
             Case{"Short → Long", "Direction(Short) Direction(Long)"},
             Case{"Long_Side", ""},
             Case{"TP Hit → SL Hit", "Exit(TakeProfit) Exit(StopLoss)"},
             Case{"WinningStreak → WinningStreak → Profitable_Trade", "Exit(Profitable)"},
             Case{"x_Confidence_ TP Hit", ""},
             Case{"x > abc → Long", "Invalid numeric value"},
             Case{"x >", "Invalid numeric value"},
         }) {
        EXPECT_EQ(describe_query(c.query), c.conditions) << c.query;
    }
}

// Equal and NotEqual use a tolerance: 1.0005 equals 1 but 1.002 does not. Every comparison with
// NaN is false, NotEqual included.
TEST(QueryParsing, Comparisons) {
    struct Case {
        CompareOp op;
        double value;
        double threshold;
        bool holds;
    };
    for (const Case& c : {Case{CompareOp::Greater, 2, 1, true}, Case{CompareOp::Greater, 1, 1, false},
                          Case{CompareOp::Less, 0, 1, true}, Case{CompareOp::Equal, 1.0005, 1, true},
                          Case{CompareOp::Equal, 1.002, 1, false}, Case{CompareOp::GreaterEqual, 1, 1, true},
                          Case{CompareOp::LessEqual, 1, 1, true}, Case{CompareOp::NotEqual, 1.01, 1, true},
                          Case{CompareOp::NotEqual, 1, 1, false}, Case{CompareOp::NotEqual, nan, 1, false},
                          Case{CompareOp::Greater, nan, 1, false}, Case{CompareOp::LessEqual, 1, nan, false}}) {
        EXPECT_EQ(compare(c.value, c.threshold, c.op), c.holds)
            << static_cast<int>(c.op) << " " << c.value << " " << c.threshold;
    }
}

// Four trades: long TP win, short SL loss, short TP zero, long Signal win.
GraphAnalyzer mixed_graph() {
    // Prices differ by factors of ten, so no entries correlate. Only trades 0 and 3 have positive
    // pnl.
    return GraphAnalyzer(make_trades({
        {1, 11, 100, 110, 10.0, ExitReason::TakeProfit, "long"},
        {20, 30, 1000, 1010, -10.0, ExitReason::StopLoss, "short"},
        {40, 50, 10000, 9990, 0.0, ExitReason::TakeProfit, "short"},
        {61, 70, 100000, 100010, 5.0, ExitReason::Signal, "long"},
    }));
}

// Expected confidences are 0.8 for direction steps, 0.9 for exit steps and 0.85 where long and
// take-profit hold among three conditions. A query with no conditions matches nothing.
TEST(QueryMatching, SingleConditionsSelectTheirTrades) {
    const GraphAnalyzer g = mixed_graph();
    using Ids = std::vector<std::string>;
    struct Case {
        const char* query;
        Ids entries;
        double confidence;
    };
    for (const Case& c : {
             Case{"Long", {"entry_0", "entry_3"}, 0.8},
             Case{"Short", {"entry_1", "entry_2"}, 0.8},
             Case{"Long → Short", {"entry_0", "entry_1", "entry_2", "entry_3"}, 0.8},
             Case{"TP Hit", {"entry_0", "entry_2"}, 0.9},
             Case{"SL Hit", {"entry_1"}, 0.9},
             Case{"Profitable_Trade", {"entry_0", "entry_3"}, 0.9},
             // One of two conditions: unregistered feature fails, profit holds.
             Case{"High_Vol_Regime → Profitable_Trade", {"entry_0", "entry_3"}, 0.9},
             // Two of three: long direction and take profit.
             Case{"High_Confidence_Long → TP Hit", {"entry_0"}, 0.85},
             Case{"", {}, 0.0},
             Case{"High_Confidence", {}, 0.0},
         }) {
        const auto matches = matches_of(g, c.query);
        EXPECT_EQ(match_ids(matches), c.entries) << c.query;
        for (const auto& m : matches) EXPECT_DOUBLE_EQ(m.confidence, c.confidence) << c.query;
    }
}

TEST(QueryMatching, FeatureValuesAreReadByTradePosition) {
    // Trade k reads element k of the list; a trade past its end has no value and fails.
    // Reading at the entry time modulo the length (element 0 for a remainder of 0 or
    // below) would give the other trades' values, as the second column shows.
    struct Case {
        std::int64_t entry_time;
        double by_time;               // list[entry_time mod 3]
        std::optional<double> value;  // list[k]
    };
    const std::vector<double> list{0.2, 0.9, 0.7};
    const std::vector<Case> cases{{1, 0.9, 0.2}, {20, 0.7, 0.9}, {40, 0.9, 0.7}, {61, 0.9, std::nullopt},
                                  {-3, 0.2, std::nullopt}};
    std::vector<TradeResult> trades;
    // Entry prices 1, 10, 100 and so on put every trade in its own price group.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        trades.push_back(testing::make_trade({cases[k].entry_time, cases[k].entry_time + 1,
                                              std::pow(10.0, static_cast<double>(k))}));
    }
    GraphAnalyzer g(trades);
    // Before the feature is registered, the threshold condition holds for no trade.
    EXPECT_TRUE(matches_of(g, "ML_Confidence > 0.6").empty());
    g.register_feature("ML_Confidence", list);
    std::vector<std::string> expected;
    std::vector<std::string> by_time;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // An empty optional compares false with any number, so trades past the end of the list are
        // left out of both expected lists.
        if (cases[k].value > 0.6) expected.push_back("entry_" + std::to_string(k));
        if (cases[k].by_time > 0.6) by_time.push_back("entry_" + std::to_string(k));
    }
    const auto matches = matches_of(g, "ML_Confidence > 0.6");
    EXPECT_EQ(match_ids(matches), expected);
    EXPECT_NE(match_ids(matches), by_time);
    ASSERT_EQ(matches.size(), 2u);
    // Confidence here is the trade's feature value: 0.9 for entry_1 and 0.7 for entry_2.
    EXPECT_DOUBLE_EQ(matches[0].confidence, 0.9);
    EXPECT_DOUBLE_EQ(matches[1].confidence, 0.7);
    // "Less" holds for no trade past the list either (all trades are long).
    g.register_feature("ML_Confidence", {0.1});
    // Only trade 0 reads a value, 0.1, which is below 0.4. It matches on that condition alone, its
    // direction being long.
    EXPECT_EQ(match_ids(matches_of(g, "Low_Confidence_Short")), std::vector<std::string>{"entry_0"});

    // A value above 1 caps the confidence; an empty list holds for no entry.
    g.register_feature("big", {1.7, 1.7, 1.7, 1.7, 1.7});
    for (const auto& m : matches_of(g, "big > 1")) EXPECT_EQ(m.confidence, 1.0);
    // All five trades have a value of 1.7, so every trade matches.
    EXPECT_EQ(matches_of(g, "big > 1").size(), trades.size());
    g.register_feature("empty", {});
    EXPECT_TRUE(matches_of(g, "empty > -1").empty());
}

TEST(QueryMatching, AMatchCarriesItsTrade) {
    // Trades 0, 2 and 4 share a price group; trade 4 opens at the largest time.
    constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
    const GraphAnalyzer g(make_trades({
        {100, 200, 50.0, 55.0, 0.0, ExitReason::TakeProfit, "long"},
        {300, 400, 900.0, 905.0, 5.0, ExitReason::StopLoss, "long"},
        {500, 600, 51.0, 52.0, 1.0, ExitReason::StopLoss, "long"},
        {700, 800, 4000.0, 4005.0, 2.0, ExitReason::StopLoss, "long"},
        {int64_max - 10, int64_max, 50.5, 49.0, -1.0, ExitReason::StopLoss, "long"},
    }));
    // Each space becomes "_" and each arrow "_to_", so " → " turns into "__to__" and the doubled
    // space into "__". All five trades are long, so all match.
    const std::string query = "Long → TP  Hit";
    const auto matches = matches_of(g, query);
    ASSERT_EQ(matches.size(), 5u);

    const PatternMatch& first = matches[0];
    EXPECT_EQ(first.pattern_id, "pattern_entry_0_Long__to__TP__Hit");
    // Nodes are the trade's entry and exit, then the correlated entries of higher index; trade 4,
    // the last of its group, has none.
    EXPECT_EQ(first.nodes.to_vector(), (std::vector<std::string>{"entry_0", "exit_0", "entry_2", "entry_4"}));
    ASSERT_TRUE(first.outcome.has_value());
    EXPECT_FALSE(first.outcome->success);  // a pnl of exactly 0 is no success
    EXPECT_EQ(first.outcome->pnl, 0.0);
    EXPECT_EQ(first.outcome->exit_reason, "Failure");
    EXPECT_TRUE(first.features.empty());

    const PatternMatch& second = matches[1];
    EXPECT_EQ(second.pattern_id, "pattern_entry_1_Long__to__TP__Hit");
    EXPECT_EQ(second.nodes.to_vector(), (std::vector<std::string>{"entry_1", "exit_1"}));
    EXPECT_TRUE(second.outcome->success);
    EXPECT_EQ(second.outcome->pnl, 5.0);
    // The outcome's exit_reason is the text Success or Failure, set by whether pnl is above zero.
    EXPECT_EQ(second.outcome->exit_reason, "Success");

    EXPECT_EQ(matches[2].nodes.to_vector(), (std::vector<std::string>{"entry_2", "exit_2", "entry_4"}));
    EXPECT_EQ(matches[4].nodes.size(), 2u);
}

TEST(QueryMatching, AMatchSpansItsTradeFromEntryToExit) {
    // The window ends at the trade's exit and the outcome lasts exit - entry, held at the
    // integer limits; a fixed window of 3,600,000 would give the same for every trade.
    constexpr auto min_time = std::numeric_limits<std::int64_t>::min();
    constexpr auto max_time = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t entry;
        std::int64_t exit;
        std::int64_t fixed_end;  // entry + 3,600,000, held at the limit
        std::int64_t duration;
    };
    // The last two cases reach the int64 limits, where the duration is held at the limit as in the
    // graph tests.
    const std::vector<Case> cases{
        {100, 250, 3'600'100, 150},
        {1'700'000'000'000, 1'700'000'060'000, 1'700'003'600'000, 60'000},
        {500, 500, 3'600'500, 0},
        {900, 400, 3'600'900, -500},
        {min_time, max_time, min_time + 3'600'000, max_time},
        {max_time, min_time, max_time, min_time},
    };
    std::vector<TradeResult> trades;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Each trade has a positive pnl, so all six match Profitable_Trade, and its power-of-ten
        // price keeps it apart from the others.
        trades.push_back(testing::make_trade(
            {cases[k].entry, cases[k].exit, std::pow(10.0, static_cast<double>(k)), 1.0, 1.0, ExitReason::Signal}));
    }
    const auto matches = matches_of(GraphAnalyzer(trades), "Profitable_Trade");
    ASSERT_EQ(matches.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(matches[k].start_time, cases[k].entry) << k;
        EXPECT_EQ(matches[k].end_time, cases[k].exit) << k;
        EXPECT_NE(matches[k].end_time, cases[k].fixed_end) << k;
        EXPECT_EQ(matches[k].outcome->duration, cases[k].duration) << k;
    }
}

TEST(QueryMatching, NodesAgreeWithTheStoredEdgeList) {
    for (const std::size_t n : {1, 2, 40, 150}) {
        const auto trades = testing::random_trades(n + 99, n);
        GraphAnalyzer g(trades);
        // A feature of all ones makes "all > 0" match every trade, so each trade's node list can
        // be checked against the reference.
        g.register_feature("all", std::vector<double>(n, 1.0));
        const testing::ReferenceGraph reference = testing::reference_graph(trades);
        const auto matches = matches_of(g, "all > 0");
        ASSERT_EQ(matches.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(matches[k].nodes.to_vector(), testing::reference_match_nodes(reference, k)) << n << " " << k;
            // The container's size must agree with the length of its vector form.
            EXPECT_EQ(matches[k].nodes.size(), matches[k].nodes.to_vector().size());
        }
    }
}

TEST(QueryMatching, InvalidThresholdFailsTheWholeQuery) {
    const GraphAnalyzer g = mixed_graph();
    // A comma is not a decimal point, so "1,5" fails to parse and the whole query errors even
    // though "Long" is valid.
    const auto result = find_patterns(g, "Long → x > 1,5");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(query_error_text(result.error()), "Invalid numeric value");
}

}  // namespace
}  // namespace vyr::analyzer

/*
 * Compiles strategy documents, written as a JSON object or as a positional array, with
 * compile_rules and checks the result and its exact error messages. The rest evaluates compiled
 * strategies on one bar. condition_context builds the flat name-to-value map that conditions read
 * from the bar, its feature columns, a PortfolioTracker and an optional open position.
 * evaluate_entry_conditions and evaluate_exit_conditions turn that map into candidate entries and
 * exits in a fixed order. Small helpers build bars and positions so that each test sets only the
 * values it checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_backtester/strategy.hpp"

namespace vyr::graph {
namespace {

// Returns "ok" on success, so success and each message compare in a single EXPECT_EQ.
std::string compile_error(std::string_view text) {
    auto strategy = compile_rules(text);
    return strategy ? "ok" : strategy.error().message();
}

CompiledStrategy compiled(std::string_view text) {
    auto strategy = compile_rules(text);
    // The streamed message is built only when the check fails, which is the only case where
    // error() is valid.
    EXPECT_TRUE(strategy) << text << ": " << strategy.error().message();
    return strategy ? std::move(*strategy) : CompiledStrategy{};
}

// The arguments come as close, low, high, while the bar takes the high before the low; close fills
// two of its slots.
GraphBar bar(double close, double low, double high, std::unordered_map<std::string, double> features = {}) {
    return GraphBar{100, close, high, low, close, 1000.0, std::move(features)};
}

GraphPosition open_position(std::int32_t direction, double entry, double quantity = 1.0, std::uint64_t held = 1) {
    return GraphPosition{true, direction, entry, 50, quantity, held};
}

TEST(GraphStrategy, ReadsTheDocument) {
    // The unknown key "note" is accepted, a null take_profit_pct becomes an empty optional, and
    // the explicit direction -1 is kept.
    const auto s = compiled(R"({"name": "demo", "entry_rules": [{"condition": "close > 1", "signal": "buy",
                              "direction": -1, "note": {"x": [1]}}],
                              "exit_rules": [{"reason": "r", "condition": "close < 1"}],
                              "stop_loss_pct": 2, "take_profit_pct": null, "max_hold_bars": 10,
                              "position_size": 0.5})");
    EXPECT_EQ(s.config.entry_rules.size(), 1u);
    EXPECT_EQ(s.config.entry_rules[0].condition, "close > 1");
    EXPECT_EQ(s.config.stop_loss_pct, 2.0);
    EXPECT_FALSE(s.config.take_profit_pct.has_value());
    EXPECT_EQ(s.config.max_hold_bars, 10u);
    EXPECT_EQ(s.config.position_size, 0.5);
    ASSERT_EQ(s.compiled_entries.size(), 1u);
    EXPECT_EQ(s.compiled_entries[0].signal, "buy");
    EXPECT_EQ(s.compiled_entries[0].direction, -1);
    ASSERT_EQ(s.compiled_exits.size(), 1u);
    EXPECT_EQ(s.compiled_exits[0].reason, "r");

    // In positional form the six elements are entry rules, exit rules, stop loss, take profit, max
    // hold and position size; null is allowed for the optional ones.
    const auto positional = compiled(R"([[], [], null, null, null, null])");
    EXPECT_TRUE(positional.compiled_entries.empty() && positional.compiled_exits.empty());
    // An entry rule here is [condition, signal, direction] and an exit rule is [condition,
    // reason]; 0.2 lands in take_profit_pct.
    const auto rules = compiled(R"([[["a > 1", "buy", null]], [["a < 1", "out"]], 0.1, 0.2, 3, 2])");
    EXPECT_EQ(rules.compiled_entries[0].signal, "buy");
    EXPECT_EQ(rules.config.take_profit_pct, 0.2);
}

TEST(GraphStrategy, CompileErrors) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Parse messages end with the line and column where reading stopped. Structural errors come
    // first, so a bad document never reaches the range or condition checks. Direction 2147483648
    // is rejected because it does not fit an i32.
    const Case cases[] = {
        {"{}", "missing field `entry_rules` at line 1 column 2"},
        {R"({"entry_rules": []})", "missing field `exit_rules` at line 1 column 19"},
        {R"({"entry_rules": [], "exit_rules": [], "exit_rules": []})",
         "duplicate field `exit_rules` at line 1 column 50"},
        {R"({"entry_rules": [], "exit_rules": [], "max_hold_bars": 10.5})",
         "invalid type: floating point `10.5`, expected u64 at line 1 column 59"},
        {R"({"entry_rules": [], "exit_rules": [], "max_hold_bars": -1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 57"},
        {R"({"entry_rules": [{"condition": "a", "signal": "s", "direction": 2147483648}], "exit_rules": []})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 74"},
        {R"({"entry_rules": {}, "exit_rules": []})", "invalid type: map, expected a sequence at line 1 column 16"},
        {R"({"entry_rules": [5], "exit_rules": []})",
         "invalid type: integer `5`, expected struct EntryRule at line 1 column 18"},
        {R"({"entry_rules": [], "exit_rules": [[]]})",
         "invalid length 0, expected struct ExitRule with 2 elements at line 1 column 37"},
        {R"({"entry_rules": [{"condition": 1}], "exit_rules": []})",
         "invalid type: integer `1`, expected a string at line 1 column 32"},
        {R"({"entry_rules": [], "exit_rules": [], "stop_loss_pct": "x"})",
         "invalid type: string \"x\", expected f64 at line 1 column 58"},
        {R"([[], [], null, null, null])",
         "invalid length 5, expected struct StrategyConfig with 6 elements at line 1 column 26"},
        {R"("x")", "invalid type: string \"x\", expected struct StrategyConfig at line 1 column 3"},
        {R"({"entry_rules": [], "exit_rules": []} x)", "trailing characters at line 1 column 39"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // Conditions: entries before exits, first in list order.
        {R"({"entry_rules": [{"condition": "", "signal": "s"}], "exit_rules": []})",
         "Invalid syntax: Empty expression"},
        {R"({"entry_rules": [{"condition": "a >", "signal": "s"}, {"condition": "(a", "signal": "t"}],
             "exit_rules": [{"condition": "a = 1", "reason": "r"}]})",
         "Invalid syntax: Unexpected end of expression"},
        {R"({"entry_rules": [{"condition": "a > 1", "signal": "s"}],
             "exit_rules": [{"condition": "a = 1", "reason": "r"}, {"condition": "", "reason": "q"}]})",
         "Invalid syntax: Single '=' not supported, use '=='"},
        // Values out of range, once taken as they were (a direction of 7 multiplied every
        // profit by 7, a size of -2 reversed them): the size, then directions in list order,
        // before any condition.
        {R"({"entry_rules": [], "exit_rules": [], "position_size": 0})",
         "Invalid position size: 0, expected a number greater than 0"},
        {R"({"entry_rules": [], "exit_rules": [], "position_size": -2})",
         "Invalid position size: -2, expected a number greater than 0"},
        {R"({"entry_rules": [], "exit_rules": [], "position_size": -0.25})",
         "Invalid position size: -0.25, expected a number greater than 0"},
        {R"({"entry_rules": [{"condition": "a", "signal": "s", "direction": -1},
                             {"condition": "", "signal": "buy", "direction": 7}], "exit_rules": []})",
         "Invalid direction: 7 in entry rule 'buy', expected 1 or -1"},
        {R"({"entry_rules": [{"condition": "a", "signal": "flat", "direction": 0}], "exit_rules": [],
             "position_size": 0.5})",
         "Invalid direction: 0 in entry rule 'flat', expected 1 or -1"},
        {R"([[["a", "s", -2147483648]], [], null, null, null, -1])",
         "Invalid position size: -1, expected a number greater than 0"},
        {R"([[["a", "s", -2147483648]], [], null, null, null, 1])",
         "Invalid direction: -2147483648 in entry rule 's', expected 1 or -1"},
    };
    // Each case compares the complete message text.
    for (const auto& c : cases) EXPECT_EQ(compile_error(c.text), c.message) << c.text;
    // Names are looked up only when conditions are evaluated.
    EXPECT_EQ(compile_error(R"({"entry_rules": [{"condition": "rsi_14 < 30", "signal": "s"}], "exit_rules": []})"),
              "ok");
}

TEST(GraphStrategy, ConditionContext) {
    PortfolioTracker t(1000.0);
    t.update(true, 90.0, 2.0, 100.0, 1);  // balance 980
    // One closed trade makes total_trades 1.
    t.record_closed_trade(5.0);
    const GraphBar b = bar(110.0, 105.0, 115.0, {{"rsi", 40.0}, {"close", -1.0}, {"bars_held", 77.0}});
    // A null position means flat: the position names are left out and the tracker supplies
    // unrealized_pnl.
    const auto flat = condition_context(b, t, nullptr);
    EXPECT_EQ(flat.at("rsi"), 40.0);
    EXPECT_EQ(flat.at("close"), 110.0);  // the bar's close hides the column
    EXPECT_EQ(flat.at("bars_held"), 77.0);  // hidden only with an open position
    EXPECT_EQ(flat.at("current_balance"), t.current_balance);
    EXPECT_EQ(flat.at("total_return_pct"), (t.current_balance - 1000.0) / 1000.0 * 100.0);
    EXPECT_EQ(flat.at("total_trades"), 1.0);
    EXPECT_EQ(flat.at("unrealized_pnl"), t.unrealized_pnl);
    // Even after a closed trade of +5, these three figures add up to zero.
    EXPECT_EQ(flat.at("win_rate") + flat.at("profit_factor") + flat.at("sharpe_ratio"), 0.0);
    EXPECT_FALSE(flat.contains("entry_price"));
    // Three feature columns plus 19 built-in names, less one for "close", which appears in both:
    // 21 entries.
    EXPECT_EQ(flat.size(), 3u + 19u - 1u);

    // A short position of 3 units entered at 100 and held 4 bars.
    const GraphPosition p = open_position(-1, 100.0, 3.0, 4);
    const auto with_position = condition_context(b, t, &p);
    EXPECT_EQ(with_position.at("entry_price"), 100.0);
    // direction * (close - entry) * quantity: -1 * 10 * 3 = -30, which replaces the tracker's
    // value.
    EXPECT_EQ(with_position.at("unrealized_pnl"), -1.0 * (110.0 - 100.0) * 3.0);
    // The position's count replaces the feature column's 77.
    EXPECT_EQ(with_position.at("bars_held"), 4.0);
}

TEST(GraphStrategy, ExitCandidatesAndOrder) {
    // The stop and target are fractions of the entry: 0.02 gives 98 for a long, 0.05 gives 105.
    const auto s = compiled(R"({"entry_rules": [], "exit_rules": [
        {"condition": "close > 200", "reason": "never"}, {"condition": "bars_held >= 1", "reason": "held"}],
        "stop_loss_pct": 0.02, "take_profit_pct": 0.05, "max_hold_bars": 1})");
    const PortfolioTracker t(1000.0);
    const double entry = 100.0;
    // A low of 97 reaches the stop at 98 and a high of 106 reaches the target at 105, so every
    // kind of exit fires.
    const GraphBar wide = bar(101.0, 97.0, 106.0);
    const auto long_exits = evaluate_exit_conditions(s, wide, open_position(1, entry), t);
    // The order is strategy exit, stop, take profit, max hold; the "never" rule is false at close
    // 101.
    ASSERT_EQ(long_exits.size(), 4u);
    EXPECT_EQ(long_exits[0].reason, GraphExitReason::StrategyExit);
    // Rule and hold exits fill at the close; stop and target exits fill at their level.
    EXPECT_EQ(long_exits[0].price, wide.close);
    EXPECT_EQ(long_exits[1].reason, GraphExitReason::StopLoss);
    EXPECT_EQ(long_exits[1].price, (1.0 - 0.02) * entry);
    EXPECT_EQ(long_exits[2].reason, GraphExitReason::TakeProfit);
    EXPECT_EQ(long_exits[2].price, (1.0 + 0.05) * entry);
    EXPECT_EQ(long_exits[3].reason, GraphExitReason::MaxHoldTime);
    EXPECT_EQ(long_exits[3].price, wide.close);

    // Short and direction 0: stop above, target below.
    for (std::int32_t direction : {-1, 0}) {
        // Held 0 bars, so neither the limit of 1 nor bars_held >= 1 applies.
        const GraphPosition position = open_position(direction, entry, 1, 0);
        // A high of exactly 102 reaches the stop above the entry, and a low of 99 stays clear of
        // the target at 95.
        const auto stop = evaluate_exit_conditions(s, bar(101.0, 99.0, (1.0 + 0.02) * entry), position, t);
        ASSERT_EQ(stop.size(), 1u);
        EXPECT_EQ(stop[0].reason, GraphExitReason::StopLoss);
        EXPECT_EQ(stop[0].price, (1.0 + 0.02) * entry);
        // A low of exactly 95 reaches the target below the entry, and a high of 99 stays under the
        // stop at 102.
        const auto target = evaluate_exit_conditions(s, bar(96.0, (1.0 - 0.05) * entry, 99.0), position, t);
        ASSERT_EQ(target.size(), 1u);
        EXPECT_EQ(target[0].reason, GraphExitReason::TakeProfit);
    }
    // A NaN price never hits a level.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so the rule close > 200 and both levels stay quiet.
    EXPECT_TRUE(evaluate_exit_conditions(s, bar(nan, nan, nan), open_position(1, entry, 1, 0), t).empty());
    // Flat: exit rules are still evaluated, without the position entries; no levels.
    const auto always = compiled(R"({"entry_rules": [], "exit_rules": [{"condition": "1", "reason": "r"}],
                                    "stop_loss_pct": 0.5})");
    // The rule "1" holds, giving one candidate; the 0.5 stop is not applied without a position.
    EXPECT_EQ(evaluate_exit_conditions(always, wide, GraphPosition{}, t).size(), 1u);
}

TEST(GraphStrategy, HoldingLimitZeroOrOne) {
    for (const char* m : {"0", "1"}) {
        // With held 1, a limit of 0 or 1 is reached. There are no rules or levels, so max hold is
        // the only exit.
        const auto s = compiled(std::string(R"({"entry_rules": [], "exit_rules": [], "max_hold_bars": )") + m + "}");
        const auto exits =
            evaluate_exit_conditions(s, bar(5.0, 4.0, 6.0), open_position(1, 5.0, 1, 1), PortfolioTracker(1.0));
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].reason, GraphExitReason::MaxHoldTime);
    }
}

TEST(GraphStrategy, ExitSeesPositionProfit) {
    const auto s =
        compiled(R"({"entry_rules": [], "exit_rules": [{"condition": "unrealized_pnl < 0", "reason": "loss"}]})");
    const PortfolioTracker t(1000.0);
    // A short at 100 with close 110 has unrealized pnl -10, so the loss rule fires; at close 90 it
    // is +10.
    EXPECT_EQ(evaluate_exit_conditions(s, bar(110.0, 100.0, 110.0), open_position(-1, 100.0), t).size(), 1u);
    EXPECT_TRUE(evaluate_exit_conditions(s, bar(90.0, 90.0, 100.0), open_position(-1, 100.0), t).empty());
    // Direction 0 makes the unrealized pnl 0, which is not below 0.
    EXPECT_TRUE(evaluate_exit_conditions(s, bar(110.0, 100.0, 110.0), open_position(0, 100.0), t).empty());
}

TEST(GraphStrategy, EntryCandidates) {
    const auto s = compiled(R"({"entry_rules": [
        {"condition": "close > 1", "signal": "SHORT_BREAKOUT"}, {"condition": "close > 1", "signal": "go short"},
        {"condition": "close > 1", "signal": "Shortcut"}, {"condition": "close > 1", "signal": "sell"},
        {"condition": "close > 1", "signal": "exit_long"}, {"condition": "close > 1", "signal": "x", "direction": -1},
        {"condition": "close > 1", "signal": "short", "direction": 1}, {"condition": "close < 1", "signal": "no"}],
        "exit_rules": []})");
    const PortfolioTracker t(1000.0);
    const GraphBar b = bar(2.0, 1.0, 3.0, {{"f", 1.5}});
    const auto entries = evaluate_entry_conditions(s, b, t);
    // The last rule is false at close 2, leaving seven candidates in list order.
    ASSERT_EQ(entries.size(), 7u);
    // Without a direction, the three signals containing "short" in some letter case get -1, while
    // "sell" and "exit_long" get 1. An explicit direction wins, even 1 on the signal "short".
    const std::int32_t directions[] = {-1, -1, -1, 1, 1, -1, 1};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].signal, s.compiled_entries[i].signal);
        EXPECT_EQ(entries[i].direction, directions[i]) << entries[i].signal;
        EXPECT_EQ(entries[i].strength, 1.0);
        // Each candidate carries the flat context it was judged on.
        EXPECT_EQ(entries[i].features, condition_context(b, t, nullptr));
    }
}

TEST(GraphStrategy, EvaluationFailuresAreReportedAndNotMet) {
    // The unknown left operand fails the whole entry condition, even though the right side would
    // hold. x"y fails with its quote escaped in the report, and entry_price is absent when flat.
    const auto s = compiled(R"({"entry_rules": [{"condition": "rsi_14 < 30 || close > 0", "signal": "buy"},
        {"condition": "close > 0", "signal": "b2"}],
        "exit_rules": [{"condition": "x\"y > 1", "reason": "quote"}, {"condition": "close > 0", "reason": "ok"},
        {"condition": "entry_price > 0", "reason": "flat"}]})");
    const PortfolioTracker t(1000.0);
    ::testing::internal::CaptureStderr();
    const auto entries = evaluate_entry_conditions(s, bar(2.0, 1.0, 3.0), t);
    // Flat position, so entry_price is not in the context.
    const auto exits = evaluate_exit_conditions(s, bar(2.0, 1.0, 3.0), GraphPosition{}, t);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].signal, "b2");
    ASSERT_EQ(exits.size(), 1u);
    // Each failure prints one line to stderr, entries before exits and in list order, naming the
    // rule by its signal or reason; the rule then counts as not met.
    EXPECT_EQ(err,
              "Error evaluating entry condition 'buy': UnknownFeature(\"rsi_14\")\n"
              "Error evaluating exit condition 'quote': UnknownFeature(\"x\\\"y\")\n"
              "Error evaluating exit condition 'flat': UnknownFeature(\"entry_price\")\n");
}

TEST(GraphStrategy, PortfolioFiguresNeverHold) {
    const auto s = compiled(R"({"entry_rules": [{
                               "condition": "win_rate > 0.5 || profit_factor > 0 || sharpe_ratio != 0",
                               "signal": "s"}], "exit_rules": []})");
    // A fresh tracker with no trades makes all three figures fail their tests, so no entry is
    // produced.
    EXPECT_TRUE(evaluate_entry_conditions(s, bar(1.0, 1.0, 1.0), PortfolioTracker(100.0)).empty());
}

}  // namespace
}  // namespace vyr::graph

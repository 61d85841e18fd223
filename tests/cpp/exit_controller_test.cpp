/*
 * Tests exit rules and the controller that applies them: ExitRules defaults and presets, the
 * ExitController state, check_exit_rules and ExitStatistics. Helpers build an open position, a bar
 * at a timestamp with every price equal to close, and a controller with bars_held and entry_time
 * set directly. The check_exit_rules tests probe the boundaries of each rule with tables and show
 * the fixed order it tries them in: bars, time, night, drawdown, profit. The statistics test
 * checks which exit reasons have their own counter.
 */
#include "core/exit_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vyr {
namespace {

constexpr std::int64_t ms_per_hour = 3600 * 1000;
constexpr std::int64_t ms_per_minute = 60 * 1000;

// Direction follows side: "long" gives 1, anything else -1.
Position open_position(const char* side, double entry_price, double quantity = 1.0) {
    Position p;
    p.side = side;
    p.direction = std::string(side) == "long" ? 1 : -1;
    p.entry_price = entry_price;
    p.quantity = quantity;
    return p;
}

// Every price field equals close and the last field is 0, so only the timestamp and close vary
// between tests.
Bar bar_at(std::int64_t timestamp, double close = 100.0) {
    return Bar{timestamp, close, close, close, close, 0.0};
}

// The controller's public counters are set directly to stand for a position already held that long
// since entry_time.
ExitController controller_with(ExitRules rules, std::uint64_t bars_held = 0, std::int64_t entry_time = 0) {
    ExitController c{std::move(rules)};
    c.bars_held = bars_held;
    c.entry_time = entry_time;
    return c;
}

// Every switch and threshold is empty by default except the night hours 22 and 6.
// day_trading_rules(10, 240) sets bars and minutes, turns night exits on and adds a 5 % drawdown.
TEST(ExitRules, DefaultsAndPresets) {
    const ExitRules defaults;
    EXPECT_FALSE(defaults.hold_bars);
    EXPECT_FALSE(defaults.exit_at_night);
    EXPECT_FALSE(defaults.max_hold_minutes);
    EXPECT_EQ(defaults.night_start_hour, 22u);
    EXPECT_EQ(defaults.night_end_hour, 6u);
    EXPECT_FALSE(defaults.max_drawdown_percent);
    EXPECT_FALSE(defaults.min_profit_percent);
    EXPECT_FALSE(defaults.custom_rules);

    ExitRules only_bars = defaults;
    only_bars.hold_bars = 7;
    EXPECT_EQ(ExitRules::hold_bars_only(7), only_bars);

    const ExitRules day = ExitRules::day_trading_rules(10, 240);
    EXPECT_EQ(day.hold_bars, 10u);
    EXPECT_EQ(day.max_hold_minutes, 240);
    EXPECT_EQ(day.exit_at_night, true);
    EXPECT_EQ(day.max_drawdown_percent, 5.0);
    EXPECT_FALSE(day.min_profit_percent);
    EXPECT_EQ(day.night_start_hour, 22u);
    EXPECT_EQ(day.night_end_hour, 6u);
    EXPECT_FALSE(day.custom_rules);
}

TEST(ExitController, EmptyAndUpdateRules) {
    const ExitController empty = ExitController::empty();
    EXPECT_EQ(empty.rules, ExitRules{});
    EXPECT_EQ(empty.bars_held, 0u);
    EXPECT_EQ(empty.entry_time, 0);

    // An empty controller closes nothing, however long, late or far in profit or loss.
    for (const double close : {0.0, 1.0, 50.0, 100.0, 1e9}) {
        for (const std::int64_t t : {std::int64_t{0}, 23 * ms_per_hour, std::int64_t{-1}}) {
            const ExitController held = controller_with(ExitRules{}, 1'000'000, 0);
            EXPECT_FALSE(check_exit_rules(held, open_position("long", 100.0), bar_at(t, close), close, 1.0));
        }
    }

    // update_rules swaps the rules only: the bars held and the entry time survive.
    ExitController c = controller_with(ExitRules::hold_bars_only(3), 5, 1234);
    c.update_rules(ExitRules::day_trading_rules(1, 2));
    EXPECT_EQ(c.get_rules(), ExitRules::day_trading_rules(1, 2));
    EXPECT_EQ(c.bars_held, 5u);
    EXPECT_EQ(c.entry_time, 1234);
}

// A default Position is not open, so nothing exits even with a zero bar limit, a zero time limit,
// a night bar and a profit target of -100 %.
TEST(CheckExitRules, FlatPositionNeverExits) {
    ExitRules rules = ExitRules::day_trading_rules(0, 0);
    rules.min_profit_percent = -100.0;
    EXPECT_FALSE(check_exit_rules(controller_with(rules, 10), Position{}, bar_at(23 * ms_per_hour), 1.0, 1.0));
}

// Exits once bars_held >= hold_bars, so a limit of 0 exits on the very first check.
TEST(CheckExitRules, HoldBarsBoundary) {
    struct Case {
        std::uint64_t hold_bars;
        std::uint64_t bars_held;
        bool exits;
    };
    for (const Case& c : {Case{0, 0, true}, Case{0, 1, true}, Case{3, 2, false}, Case{3, 3, true},
                          Case{3, 4, true}}) {
        const auto reason = check_exit_rules(controller_with(ExitRules::hold_bars_only(c.hold_bars), c.bars_held),
                                             open_position("long", 100.0), bar_at(0), 100.0, 1.0);
        EXPECT_EQ(reason == ExitReason::MaxBarsReached, c.exits) << c.hold_bars << " / " << c.bars_held;
        EXPECT_EQ(reason.has_value(), c.exits);
    }
}

TEST(CheckExitRules, MaxHoldMinutesBoundaryAndExtremeTimes) {
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t limit;
        std::int64_t entry;
        std::int64_t now;
        bool exits;
    };
    // Elapsed minutes are (now - entry) / 60000 truncated toward zero and compared with >= limit.
    // The span is computed wide enough that extreme timestamps neither wrap nor overflow.
    const Case cases[] = {
        {0, 5000, 5000, true},                       // the first check after entry
        {60, 0, 60 * ms_per_minute - 1, false},      // 59.99... minutes
        {60, 0, 60 * ms_per_minute, true},           // exactly one hour of milliseconds
        {0, 0, -(ms_per_minute - 1), true},          // -0.99 minutes truncate toward zero to 0
        {0, 0, -ms_per_minute, false},               // -1 minute
        {60, min, max, true},                        // 2^64 - 1 ms apart: no wrap to a negative span
        {-1, max, min, false},                       // about -3.07e14 minutes, below -1
        {min, max, min, true},                       // still above the smallest limit
    };
    for (const Case& c : cases) {
        ExitRules rules;
        rules.max_hold_minutes = c.limit;
        const auto reason = check_exit_rules(controller_with(rules, 0, c.entry), open_position("short", 100.0),
                                             bar_at(c.now), 100.0, 1.0);
        EXPECT_EQ(reason, c.exits ? std::optional(ExitReason::MaxTimeReached) : std::nullopt)
            << c.limit << " " << c.entry << " " << c.now;
    }
}

// The hour is the timestamp in milliseconds read as unsigned, divided by 3600000, mod 24. When
// start < end, night is start <= h < end; when start > end it wraps to h >= start or h < end;
// equal hours never match. For example, {30, 2} at 01:00 matches through h < 2.
TEST(CheckExitRules, NightWindow) {
    struct Case {
        std::optional<std::uint32_t> start;
        std::optional<std::uint32_t> end;
        std::int64_t time;
        bool night;
    };
    const Case cases[] = {
        {22, 6, 22 * ms_per_hour - 1, false},             // 21:59:59.999
        {22, 6, 22 * ms_per_hour, true},                  // 22:00
        {22, 6, 5 * ms_per_hour + 59 * ms_per_minute, true},  // 05:59
        {22, 6, 6 * ms_per_hour, false},                  // 06:00
        {std::nullopt, std::nullopt, 23 * ms_per_hour, true},  // absent hours mean 22 and 6
        {std::nullopt, std::nullopt, 12 * ms_per_hour, false},
        {1, 5, ms_per_hour / 2, false},                   // 00:30
        {1, 5, ms_per_hour, true},                        // 01:00
        {1, 5, 5 * ms_per_hour, false},                   // 05:00
        {1, 5, 24 * ms_per_hour + 2 * ms_per_hour, true}, // 02:00 the next day
        {3, 3, 3 * ms_per_hour, false},                   // equal start and end: never night
        {3, 3, 0, false},
        // -1 ms is read as 2^64 - 1 ms: 18446744073709551 s, 5124095576030 h, hour 14 (mod 24).
        {14, 15, -1, true},
        {13, 14, -1, false},
        {30, 40, 23 * ms_per_hour, false},                // hours past 23 never match
        {30, 2, ms_per_hour, true},                       // wraps: h < 2
    };
    for (const Case& c : cases) {
        ExitRules rules;
        rules.exit_at_night = true;
        rules.night_start_hour = c.start;
        rules.night_end_hour = c.end;
        const auto reason =
            check_exit_rules(controller_with(rules), open_position("long", 100.0), bar_at(c.time), 100.0, 1.0);
        EXPECT_EQ(reason, c.night ? std::optional(ExitReason::NightExit) : std::nullopt) << c.time;

        // Without the switch, or with it off, the hours do nothing.
        rules.exit_at_night = false;
        EXPECT_FALSE(check_exit_rules(controller_with(rules), open_position("long", 100.0), bar_at(c.time), 100.0, 1.0));
        rules.exit_at_night.reset();
        EXPECT_FALSE(check_exit_rules(controller_with(rules), open_position("long", 100.0), bar_at(c.time), 100.0, 1.0));
    }
}

TEST(CheckExitRules, DrawdownAndProfitThresholds) {
    struct Case {
        const char* side;
        double price;
        std::optional<double> max_drawdown;
        std::optional<double> min_profit;
        std::optional<ExitReason> expected;
    };
    const auto dd = ExitReason::MaxDrawdown;
    const auto profit = ExitReason::MinProfitReached;
    // p is the move from entry in the position's favour, in percent: a long from 100 to 95 gives
    // -5 and a short from 100 to 105 also gives -5. Drawdown exits when p <= -max, profit when p
    // >= min. Any NaN makes both comparisons false.
    const Case cases[] = {
        {"long", 95.0, 5.0, std::nullopt, dd},            // p = -5
        {"long", 95.01, 5.0, std::nullopt, std::nullopt}, // p = -4.99
        {"short", 105.0, 5.0, std::nullopt, dd},          // price up 5 against a short
        {"short", 95.0, 5.0, std::nullopt, std::nullopt},
        {"long", 102.0, std::nullopt, 2.0, profit},
        {"long", 101.99, std::nullopt, 2.0, std::nullopt},
        {"short", 98.0, std::nullopt, 2.0, profit},
        {"long", 90.0, 5.0, -20.0, dd},                   // both hold: drawdown comes first
        {"long", 100.0, std::nullopt, 0.0, profit},       // p = 0 reaches a zero target
        {"long", std::nan(""), 5.0, 2.0, std::nullopt},   // NaN never triggers
        {"long", 90.0, std::nan(""), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ExitRules rules;
        rules.max_drawdown_percent = c.max_drawdown;
        rules.min_profit_percent = c.min_profit;
        // Quantity 2 and contract size 3 cancel out of the percentage.
        EXPECT_EQ(check_exit_rules(controller_with(rules), open_position(c.side, 100.0, 2.0), bar_at(0, c.price),
                                   c.price, 3.0),
                  c.expected)
            << c.side << " " << c.price;
    }
}

// Each step removes the rule that fired so that the next one shows. Traced: 2 bars reach hold 2.
// Then 1380 minutes pass the 1-minute limit. Then the 23:00 bar is night. Then -20 % passes the 5
// % drawdown. Finally -20 % is at least the -50 % target.
TEST(CheckExitRules, FixedOrderOfRules) {
    ExitRules rules = ExitRules::day_trading_rules(2, 1);
    rules.min_profit_percent = -50.0;
    const Position pos = open_position("long", 100.0);
    const Bar night_bar = bar_at(23 * ms_per_hour, 80.0);  // night, 1380 minutes, -20 %

    EXPECT_EQ(check_exit_rules(controller_with(rules, 2), pos, night_bar, 80.0, 1.0), ExitReason::MaxBarsReached);
    EXPECT_EQ(check_exit_rules(controller_with(rules, 1), pos, night_bar, 80.0, 1.0), ExitReason::MaxTimeReached);
    rules.max_hold_minutes.reset();
    EXPECT_EQ(check_exit_rules(controller_with(rules, 1), pos, night_bar, 80.0, 1.0), ExitReason::NightExit);
    rules.exit_at_night.reset();
    EXPECT_EQ(check_exit_rules(controller_with(rules, 1), pos, night_bar, 80.0, 1.0), ExitReason::MaxDrawdown);
    rules.max_drawdown_percent.reset();
    EXPECT_EQ(check_exit_rules(controller_with(rules, 1), pos, night_bar, 80.0, 1.0), ExitReason::MinProfitReached);
}

// custom_rules, even with keys named like built-in rules, never change the outcome over a grid of
// bars held, prices and times.
TEST(CheckExitRules, CustomRulesNeverDecide) {
    ExitRules plain = ExitRules::day_trading_rules(3, 120);
    ExitRules custom = plain;
    custom.custom_rules = CustomRules{{"hold_bars", 0.0}, {"max_drawdown_percent", 0.1}};
    ExitRules empty_custom = plain;
    empty_custom.custom_rules = CustomRules{};
    for (std::uint64_t held = 0; held < 5; ++held) {
        for (const double price : {90.0, 96.0, 100.0, 120.0}) {
            for (const std::int64_t t : {std::int64_t{0}, 60 * ms_per_minute, 23 * ms_per_hour}) {
                const Position pos = open_position("long", 100.0);
                const auto expected = check_exit_rules(controller_with(plain, held), pos, bar_at(t), price, 1.0);
                EXPECT_EQ(check_exit_rules(controller_with(custom, held), pos, bar_at(t), price, 1.0), expected);
                EXPECT_EQ(check_exit_rules(controller_with(empty_custom, held), pos, bar_at(t), price, 1.0), expected);
            }
        }
    }
}

// record_exit adds to total_exits for every reason. Six reasons also have their own counter; the
// other five count only in the total.
TEST(ExitStatistics, RecordExitCountsTotalAndOwnCounter) {
    struct Case {
        ExitReason reason;
        std::uint64_t ExitStatistics::*own;  // nullptr: only the total
    };
    const Case cases[] = {
        {ExitReason::None, nullptr},
        {ExitReason::TakeProfit, nullptr},
        {ExitReason::StopLoss, nullptr},
        {ExitReason::Signal, &ExitStatistics::signal_exits},
        {ExitReason::EndOfData, nullptr},
        {ExitReason::StrategyExit, nullptr},
        {ExitReason::MaxBarsReached, &ExitStatistics::max_bars_exits},
        {ExitReason::MaxTimeReached, &ExitStatistics::max_time_exits},
        {ExitReason::NightExit, &ExitStatistics::night_exits},
        {ExitReason::MaxDrawdown, &ExitStatistics::drawdown_exits},
        {ExitReason::MinProfitReached, &ExitStatistics::profit_exits},
    };
    ExitStatistics all;
    for (const Case& c : cases) {
        ExitStatistics stats;
        stats.record_exit(c.reason);
        ExitStatistics expected;
        expected.total_exits = 1;
        // Pointer to member: sets just the counter this reason is expected to raise.
        if (c.own) expected.*c.own = 1;
        EXPECT_EQ(stats, expected) << exit_reason_name(c.reason);
        all.record_exit(c.reason);
    }
    // 11 reasons recorded once each, 6 of them with their own counter.
    EXPECT_EQ(all.total_exits, 11u);
    EXPECT_EQ(all.signal_exits + all.max_bars_exits + all.max_time_exits + all.night_exits + all.drawdown_exits +
                  all.profit_exits,
              6u);
}

}  // namespace
}  // namespace vyr

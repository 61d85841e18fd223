/*
 * Exercises BaseTradingEngine through its public API: opening a position from a signal and a bar,
 * checking or deriving take-profit and stop-loss levels, deciding exits, closing with fees and
 * slippage, booking trades into capital, and building a backtest result. EventLog installs a sink
 * for diagnostic events so tests can check the count, level and text of messages. The engine
 * constructor raises one Info event, so tests that count later messages clear the log after
 * building the engine. Table-driven tests build a fresh engine for each row, so no state carries
 * over between rows.
 */
#include "core/base_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/events.hpp"

namespace vyr {
namespace {

// Collects diagnostic events while alive.
struct EventLog {
    // One captured event. The target and message are copied into owned strings so stored entries
    // do not depend on the lifetime of the viewed text.
    struct Entry {
        events::Level level;
        std::string target;
        std::string message;
    };
    // Static so the plain function record can reach it as a sink. Because it is shared, only one
    // EventLog should be alive at a time, and creating a new one discards whatever the previous
    // one collected.
    static inline std::vector<Entry> entries;

    // Clearing before installing the sink makes each log start empty. An engine built after this
    // point adds its construction Info event here.
    EventLog() {
        entries.clear();
        events::set_sink(&record);
    }
    // Removes the sink so events raised after the log goes out of scope no longer reach entries.
    ~EventLog() { events::set_sink(nullptr); }

    static void record(events::Level level, std::string_view target, std::string_view message) {
        entries.push_back(Entry{level, std::string(target), std::string(message)});
    }
};

// Every engine built through this helper starts with 100000 capital. The third argument becomes
// the quantity of each opened position, as the tests below show.
BaseTradingEngine make_engine(double commission = 0.0, double slippage = 0.0, double contract_size = 1.0,
                              bool dynamic = false, std::optional<ExitController> controller = std::nullopt) {
    return BaseTradingEngine(100000.0, commission, slippage, contract_size, dynamic, std::move(controller));
}

// The argument order is time, close, high, low. The fifth aggregate field repeats the close and
// the last field is zero.
Bar bar(std::int64_t t, double close, double high, double low) { return Bar{t, close, high, low, close, 0.0}; }

// Only values 1 and -1 open a position. tp and sl are optional levels that the engine checks
// against the entry price.
EnhancedSignal signal(std::int32_t value, std::optional<double> tp = std::nullopt,
                      std::optional<double> sl = std::nullopt) {
    return EnhancedSignal{value, tp, sl};
}

// Construction raises exactly one Info event, and level_exit_commission starts equal to
// commission. The equity curve starts with the initial capital alone while its timestamp list is
// empty, so the curve is one element longer than the timestamps.
TEST(BaseTradingEngine, ConstructionAndResetState) {
    EventLog log;
    BaseTradingEngine engine(50000.0, 0.25, 0.5, 2.0, true, ExitController(ExitRules::hold_bars_only(4)));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, events::Level::Info);
    EXPECT_EQ(log.entries[0].target, "vyr::core::base_engine");
    EXPECT_EQ(log.entries[0].message, "Initializing BaseTradingEngine with capital: 50000, commission: 0.25, slippage: 0.5");

    EXPECT_EQ(engine.commission(), 0.25);
    EXPECT_EQ(engine.level_exit_commission(), 0.25);
    EXPECT_EQ(engine.equity_curve(), LargeVector<double>{50000.0});
    EXPECT_TRUE(engine.equity_curve_timestamps().empty());
    EXPECT_EQ(engine.current_capital(), 50000.0);
    EXPECT_FALSE(engine.position().is_open());

    // Run a little, then reset.
    ASSERT_TRUE(engine.open_position(signal(1), bar(1, 100, 101, 99)));
    // The controller fields are set by hand so the reset below can show they survive it.
    engine.exit_controller()->bars_held = 3;
    engine.exit_controller()->entry_time = 1;
    engine.record_equity(1, 50010.0);
    engine.record_trade(*engine.close_position(2, ExitReason::Signal, 105));
    engine.exit_statistics().record_exit(ExitReason::Signal);
    engine.intrabar_groups().push_back({bar(1, 1, 1, 1)});
    engine.set_current_bar(9);

    // Cleared so that only the event raised by reset is counted.
    log.entries.clear();
    engine.reset();
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, events::Level::Debug);
    EXPECT_EQ(log.entries[0].message, "Resetting engine state");
    EXPECT_EQ(engine.equity_curve(), LargeVector<double>{50000.0});
    EXPECT_TRUE(engine.equity_curve_timestamps().empty());
    EXPECT_TRUE(engine.trades().empty());
    EXPECT_TRUE(engine.intrabar_groups().empty());
    EXPECT_EQ(engine.current_capital(), 50000.0);
    EXPECT_EQ(engine.realized_pnl(), 0.0);
    EXPECT_EQ(engine.current_bar(), 0u);
    EXPECT_EQ(engine.exit_statistics(), ExitStatistics{});
    EXPECT_FALSE(engine.position().is_open());
    // Parameters and the controller, with its position state, stay.
    EXPECT_EQ(engine.contract_size(), 2.0);
    EXPECT_EQ(engine.slippage(), 0.5);
    ASSERT_TRUE(engine.exit_controller());
    EXPECT_EQ(engine.exit_controller()->rules, ExitRules::hold_bars_only(4));
    EXPECT_EQ(engine.exit_controller()->bars_held, 3u);
    EXPECT_EQ(engine.exit_controller()->entry_time, 1);
}

// with_initial_capital builds a separate engine from an engine that has an open position, a
// recorded equity point and hand-set controller fields.
TEST(BaseTradingEngine, WithInitialCapitalKeepsParametersAndController) {
    BaseTradingEngine engine(100000.0, 0.2, 0.3, 2.0, false, ExitController(ExitRules::hold_bars_only(5)));
    engine.exit_controller()->bars_held = 4;
    engine.exit_controller()->entry_time = 99;
    ASSERT_TRUE(engine.open_position(signal(1), bar(1, 100, 100, 100)));
    engine.record_equity(1, 100010.0);

    EventLog log;
    // The copy is flat and has a one-point equity curve at the new capital. Unlike the
    // constructor, it raises no event.
    const BaseTradingEngine part = engine.with_initial_capital(25000.0);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(part.initial_capital(), 25000.0);
    EXPECT_EQ(part.current_capital(), 25000.0);
    EXPECT_EQ(part.equity_curve(), LargeVector<double>{25000.0});
    EXPECT_FALSE(part.position().is_open());
    EXPECT_EQ(part.commission(), 0.2);
    EXPECT_EQ(part.level_exit_commission(), 0.2);
    EXPECT_EQ(part.slippage(), 0.3);
    EXPECT_EQ(part.contract_size(), 2.0);
    EXPECT_FALSE(part.enable_dynamic_tp_sl());
    // The controllers compare equal, including bars_held 4 and entry_time 99.
    EXPECT_EQ(part.exit_controller(), engine.exit_controller());
    EXPECT_TRUE(engine.position().is_open());  // the source is untouched
}

// A level on the wrong side of the entry, or equal to it, is dropped with one Warning. With
// dynamic levels enabled, levels come from the bar range only when neither level survives. For a
// long, TP is the entry plus twice the range and SL is the entry minus the range; a short mirrors
// this. With range 6 this gives 100 + 2 * 6 = 112 and 100 - 6 = 94.
TEST(BaseTradingEngine, OpenPositionValidatesLevels) {
    struct Case {
        std::int32_t side;
        std::optional<double> tp;
        std::optional<double> sl;
        bool dynamic;
        std::optional<double> expected_tp;
        std::optional<double> expected_sl;
        // The number of Warning events this row should raise.
        std::size_t warnings;
    };
    // Entry at close 100 on a bar with high 104 and low 98: range 6.
    const Case cases[] = {
        {1, 110.0, 95.0, false, 110.0, 95.0, 0},
        {1, 110.0, 95.0, true, 110.0, 95.0, 0},
        {1, 99.0, 101.0, false, std::nullopt, std::nullopt, 2},
        {1, 99.0, 101.0, true, 100.0 + 2 * 6, 100.0 - 6, 2},   // both dropped: dynamic levels
        {1, 100.0, 100.0, false, std::nullopt, std::nullopt, 2}, // a level at the entry is dropped
        {1, 110.0, std::nullopt, true, 110.0, std::nullopt, 0},  // one kept level: no dynamic other
        {1, std::nullopt, 101.0, true, 112.0, 94.0, 1},            // dropped SL, no TP: dynamic levels
        {1, std::nullopt, std::nullopt, true, 112.0, 94.0, 0},
        {1, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, 0},
        {-1, 90.0, 105.0, false, 90.0, 105.0, 0},
        {-1, 110.0, 95.0, false, std::nullopt, std::nullopt, 2},
        {-1, std::nullopt, std::nullopt, true, 100.0 - 2 * 6, 100.0 + 6, 0},
        {-1, 90.0, 100.0, true, 90.0, std::nullopt, 1},
        {1, std::nan(""), std::nullopt, false, std::nullopt, std::nullopt, 1},  // NaN fails the check
    };
    // In the short row with SL 100, the SL sits at the entry and is dropped. Because the TP of 90
    // survives, no dynamic SL replaces it.
    for (const Case& c : cases) {
        EventLog log;
        // Contract size 3 makes the quantity check distinguishable from the default of 1.
        BaseTradingEngine engine = make_engine(0.0, 0.0, 3.0, c.dynamic);
        // Drops the construction Info event so that only warnings are counted.
        log.entries.clear();
        ASSERT_TRUE(engine.open_position(signal(c.side, c.tp, c.sl), bar(77, 100, 104, 98)));
        const Position& p = engine.position();
        EXPECT_EQ(p.side, c.side == 1 ? "long" : "short");
        EXPECT_EQ(p.direction, c.side);
        EXPECT_EQ(p.entry_price, 100.0);
        EXPECT_EQ(p.entry_time, 77);
        EXPECT_EQ(p.quantity, 3.0);
        EXPECT_EQ(p.take_profit, c.expected_tp);
        EXPECT_EQ(p.stop_loss, c.expected_sl);
        EXPECT_EQ(log.entries.size(), c.warnings);
        for (const auto& e : log.entries) EXPECT_EQ(e.level, events::Level::Warning);
    }
}

// For each open, the stop-loss warning comes before the take-profit warning. Prices print without
// trailing zeros, as 100 and 99.
TEST(BaseTradingEngine, DroppedLevelWarningTexts) {
    EventLog log;
    BaseTradingEngine engine = make_engine();
    log.entries.clear();
    ASSERT_TRUE(engine.open_position(signal(1, 99.0, 101.5), bar(0, 100, 100, 100)));
    // This open is made while the long from the previous line is still open, and it still
    // succeeds.
    ASSERT_TRUE(engine.open_position(signal(-1, 100.5, 99.0), bar(0, 100, 100, 100)));
    ASSERT_EQ(log.entries.size(), 4u);
    EXPECT_EQ(log.entries[0].message,
              "Long Stop Loss (101.5) >= Entry Price (100). Ignoring provided SL to prevent immediate profit artifact.");
    EXPECT_EQ(log.entries[1].message, "Long Take Profit (99) <= Entry Price (100). Ignoring provided TP.");
    EXPECT_EQ(log.entries[2].message,
              "Short Stop Loss (99) <= Entry Price (100). Ignoring provided SL to prevent immediate profit artifact.");
    EXPECT_EQ(log.entries[3].message, "Short Take Profit (100.5) >= Entry Price (100). Ignoring provided TP.");
}

// Values other than exactly 1 or -1 open nothing, even with valid levels and dynamic levels
// enabled. This includes zero, 2, -5 and the int32 minimum.
TEST(BaseTradingEngine, OtherSignalsOpenNothing) {
    for (const std::int32_t value : {0, 2, -5, std::numeric_limits<std::int32_t>::min()}) {
        BaseTradingEngine engine = make_engine(0.0, 0.0, 1.0, true);
        EXPECT_FALSE(engine.open_position(signal(value, 110.0, 90.0), bar(0, 100, 101, 99)));
        EXPECT_FALSE(engine.position().is_open());
        EXPECT_EQ(engine.position().direction, 0);
    }
}

// A long hits its TP when high >= TP and its SL when low <= SL. A short hits its TP when low <= TP
// and its SL when high >= SL. When both are hit on one bar, the level nearer the entry wins and a
// tie goes to take-profit. The decision carries the level price itself, not the bar close.
TEST(BaseTradingEngine, CheckExitLevelsAndNearerLevelRule) {
    struct Case {
        std::int32_t side;
        std::optional<double> tp;
        std::optional<double> sl;
        double high;
        double low;
        std::optional<ExitDecision> expected;
    };
    const auto tp = [](double price) { return ExitDecision{ExitReason::TakeProfit, price}; };
    const auto sl = [](double price) { return ExitDecision{ExitReason::StopLoss, price}; };
    // Entry at 100.
    const Case cases[] = {
        {1, 110.0, 95.0, 112, 94, sl(95)},    // both hit: stop-loss 5 away, take-profit 10
        {1, 105.0, 95.0, 112, 94, tp(105)},   // equal distances: take-profit
        {1, 103.0, 95.0, 112, 94, tp(103)},
        {1, 110.0, 95.0, 110, 96, tp(110)},   // high touching the level hits it
        {1, 110.0, 95.0, 109.99, 95, sl(95)},
        {1, 110.0, 95.0, 109.99, 95.01, std::nullopt},
        {1, std::nullopt, 95.0, 200, 96, std::nullopt},
        {1, 110.0, std::nullopt, 112, 1, tp(110)},
        {-1, 90.0, 105.0, 106, 89, sl(105)},  // short: stop-loss 5 away, take-profit 10
        {-1, 95.0, 105.0, 106, 94, tp(95)},
        {-1, 90.0, 105.0, 104, 90, tp(90)},
        {-1, 90.0, 105.0, 105, 91, sl(105)},
        {-1, 90.0, 105.0, 104.99, 90.01, std::nullopt},
    };
    for (const Case& c : cases) {
        BaseTradingEngine engine = make_engine();
        ASSERT_TRUE(engine.open_position(signal(c.side, c.tp, c.sl), bar(0, 100, 100, 100)));
        // The side, high and low are streamed so a failing row can be identified.
        EXPECT_EQ(engine.check_exit(bar(1, 100, c.high, c.low)), c.expected) << c.side << " " << c.high << " " << c.low;
    }
    // A flat engine reports no exit, even on a bar that spans every level.
    EXPECT_EQ(make_engine().check_exit(bar(1, 100, 1e9, 0)), std::nullopt);  // flat
}

// Once bars_held reaches the hold limit, MaxBarsReached at the bar close wins even though this bar
// also crosses both levels. Below the limit the level rule applies, and the SL (5 away) beats the
// TP (10 away).
TEST(BaseTradingEngine, ExitRulesComeBeforeLevels) {
    BaseTradingEngine engine = make_engine(0.0, 0.0, 1.0, false, ExitController(ExitRules::hold_bars_only(1)));
    ASSERT_TRUE(engine.open_position(signal(1, 110.0, 95.0), bar(0, 100, 100, 100)));
    engine.exit_controller()->bars_held = 0;
    EXPECT_EQ(engine.check_exit(bar(1, 108, 112, 94)), (ExitDecision{ExitReason::StopLoss, 95.0}));
    engine.exit_controller()->bars_held = 1;
    EXPECT_EQ(engine.check_exit(bar(1, 108, 112, 94)), (ExitDecision{ExitReason::MaxBarsReached, 108.0}));
}

// Exits by TP or SL fill at the level price. Other reasons fill at the given price moved against
// the position by the slippage: minus for a long, plus for a short. For example, a long closed at
// 110 with slippage 0.25 fills at 109.75.
TEST(BaseTradingEngine, ClosePositionFeesAndSlippage) {
    struct Case {
        std::int32_t side;
        ExitReason reason;
        double price;
        double commission;
        double slippage;
        double fill;
    };
    const Case cases[] = {
        {1, ExitReason::Signal, 100.0, 0.0, 0.5, 99.5},
        {-1, ExitReason::Signal, 100.0, 0.0, 0.5, 100.5},
        {1, ExitReason::EndOfData, 110.0, 0.1, 0.25, 109.75},
        {-1, ExitReason::MaxDrawdown, 90.0, 0.1, 0.25, 90.25},
        {1, ExitReason::TakeProfit, 110.0, 0.1, 0.5, 110.0},  // levels fill exactly
        {1, ExitReason::StopLoss, 95.0, 0.1, 0.5, 95.0},
        {-1, ExitReason::StopLoss, 105.0, 0.2, 0.5, 105.0},
    };
    for (const Case& c : cases) {
        for (const double size : {1.0, 2.0}) {
            BaseTradingEngine engine = make_engine(c.commission, c.slippage, size);
            ASSERT_TRUE(engine.open_position(signal(c.side), bar(10, 100, 100, 100)));
            const auto trade = engine.close_position(20, c.reason, c.price);
            ASSERT_TRUE(trade);
            // Commission is a percent charged on both the entry value and the exit value, each
            // being quantity times price, and the exit value uses the slipped fill. For the
            // EndOfData row with size 2: 0.001 * 200 + 0.001 * 219.5 = 0.4195.
            const double fee = c.commission / 100 * size * 100.0 + c.commission / 100 * size * c.fill;
            const double pnl = c.side * (c.fill - 100.0) * size - fee;
            EXPECT_EQ(trade->side, c.side == 1 ? "long" : "short");
            EXPECT_EQ(trade->entry_time, 10);
            EXPECT_EQ(trade->exit_time, 20);
            EXPECT_EQ(trade->entry_price, 100.0);
            EXPECT_DOUBLE_EQ(trade->exit_price, c.fill);
            EXPECT_DOUBLE_EQ(trade->commission_amount, fee);
            EXPECT_DOUBLE_EQ(trade->pnl, pnl);
            // returns is a percent of the entry value after fees. This differs from the fraction
            // before fees produced by the open-position valuation further down.
            EXPECT_DOUBLE_EQ(trade->returns, pnl / (size * 100.0) * 100.0);
            EXPECT_EQ(trade->exit_reason, c.reason);
            EXPECT_EQ(trade->quantity, size);
            // The trade's contract_size stays 1, while the engine's contract size becomes the
            // quantity.
            EXPECT_EQ(trade->contract_size, 1.0);
            EXPECT_FALSE(engine.position().is_open());
            EXPECT_EQ(engine.position().direction, 0);
        }
    }
}

TEST(BaseTradingEngine, WorkedFeeExample) {
    // commission 0.1 %, long of 1 from 100 to 110: fee 0.1 + 0.11, pnl 10 - 0.21 = 9.79 = 9.79 %.
    BaseTradingEngine engine = make_engine(0.1);
    ASSERT_TRUE(engine.open_position(signal(1, 120.0, 90.0), bar(0, 100, 100, 100)));
    const auto trade = engine.close_position(1, ExitReason::Signal, 110.0);
    ASSERT_TRUE(trade);
    EXPECT_NEAR(trade->commission_amount, 0.21, 1e-12);
    EXPECT_NEAR(trade->pnl, 9.79, 1e-12);
    EXPECT_NEAR(trade->returns, 9.79, 1e-12);
    EXPECT_EQ(trade->take_profit, 120.0);
    EXPECT_EQ(trade->stop_loss, 90.0);
}

// A close with no open position returns empty and raises no event, even with commission and
// slippage set.
TEST(BaseTradingEngine, ClosingWhenFlatDoesNothing) {
    EventLog log;
    BaseTradingEngine engine = make_engine(0.1, 0.5);
    log.entries.clear();
    EXPECT_FALSE(engine.close_position(1, ExitReason::Signal, 100.0));
    EXPECT_TRUE(log.entries.empty());

    // A default Position is not open, so the static helper also returns empty.
    Position flat;
    EXPECT_FALSE(BaseTradingEngine::close_into_trade(flat, 1, ExitReason::Signal, 100.0, 0.1, 0.1));
}

// The Debug message reports the slipped fill of 99.5, not the requested price of 100.
TEST(BaseTradingEngine, CloseEventText) {
    EventLog log;
    BaseTradingEngine engine = make_engine(0.1, 0.5);
    ASSERT_TRUE(engine.open_position(signal(1), bar(0, 100, 100, 100)));
    log.entries.clear();
    ASSERT_TRUE(engine.close_position(1, ExitReason::Signal, 100.0));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, events::Level::Debug);
    EXPECT_EQ(log.entries[0].message, "Closing position: price=99.5, reason=Signal, entry_fee=0.1, exit_fee=0.1");
}

// Both rows have a zero entry value, 0 * 1 and 100 * 0, so the returns guard applies. The helper
// also flattens the Position it is given, in place.
TEST(BaseTradingEngine, CloseIntoTradeEdgeValues) {
    // A zero entry value gives returns of 0, not a division by zero.
    for (const auto& [entry, quantity] : {std::pair{0.0, 1.0}, std::pair{100.0, 0.0}}) {
        Position p;
        p.side = "long";
        p.direction = 1;
        p.entry_price = entry;
        p.quantity = quantity;
        const auto trade = BaseTradingEngine::close_into_trade(p, 5, ExitReason::Signal, 10.0, 0.1, 0.1);
        ASSERT_TRUE(trade);
        EXPECT_EQ(trade->returns, 0.0);
        EXPECT_FALSE(p.is_open());
    }
    // Any side text other than "long" or "short" closes with no profit.
    Position odd;
    odd.side = "LONG";
    odd.entry_price = 100.0;
    odd.quantity = 1.0;
    const auto trade = BaseTradingEngine::close_into_trade(odd, 5, ExitReason::Signal, 120.0, 0.0, 0.0);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->pnl, 0.0);
    EXPECT_EQ(trade->side, "LONG");
}

// mark_to_market multiplies the signed price move by the quantity and by its third argument,
// taking the sign from the side text. Any other side marks at 0. A long of 2 from 100, marked at
// 110 with factor 3, gives 3 * 10 * 2 = 60.
TEST(BaseTradingEngine, MarkToMarketAndMarkedEquity) {
    Position p;
    p.side = "long";
    p.entry_price = 100.0;
    p.quantity = 2.0;
    EXPECT_EQ(BaseTradingEngine::mark_to_market(p, 110.0, 3.0), 3.0 * 10.0 * 2.0);
    p.side = "short";
    EXPECT_EQ(BaseTradingEngine::mark_to_market(p, 110.0, 3.0), 3.0 * -10.0 * 2.0);
    p.side = "none";
    EXPECT_EQ(BaseTradingEngine::mark_to_market(p, 110.0, 3.0), 0.0);

    // Contract size 2: the open position is marked at the move times the quantity, the
    // same amount its close books before fees, so closing moves no equity.
    BaseTradingEngine engine = make_engine(0.0, 0.0, 2.0);
    // With no position open, marked equity equals capital.
    EXPECT_EQ(engine.marked_equity(110.0), 100000.0);
    ASSERT_TRUE(engine.open_position(signal(1), bar(0, 100, 100, 100)));
    EXPECT_EQ(engine.marked_equity(110.0), 100000.0 + 10.0 * 2.0);
    const double marked = engine.marked_equity(110.0);
    engine.record_trade(*engine.close_position(1, ExitReason::Signal, 110.0));
    EXPECT_EQ(engine.trades().back().pnl, 20.0);
    EXPECT_EQ(engine.current_capital(), marked);
}

// record_trade adds pnl to capital and to realized pnl but does not extend the equity curve; only
// record_equity does. That is why the curve ends at 99999 while capital is 100015.
TEST(BaseTradingEngine, RecordTradeBooksProfit) {
    BaseTradingEngine engine = make_engine();
    TradeResult a;
    a.pnl = 25.0;
    TradeResult b;
    b.pnl = -10.0;
    engine.record_equity(1, 99999.0);
    engine.record_trade(a);
    engine.record_trade(b);
    EXPECT_EQ(engine.realized_pnl(), 15.0);
    EXPECT_EQ(engine.current_capital(), 100015.0);
    ASSERT_EQ(engine.trades().size(), 2u);
    EXPECT_EQ(engine.trades()[1].pnl, -10.0);
    EXPECT_EQ(engine.equity_curve(), (LargeVector<double>{100000.0, 99999.0}));
}

// A flat engine or an empty main bar list gives no time. Without groups, the last main bar's time
// is returned, except when the entry is at that bar. In that case a sixtieth of the bar interval
// is added, where the interval is the last time minus the previous one, or 3600 with a single bar:
// 4600 + 3600/60 = 4660. With groups, pushed here one per main bar, a non-empty last group gives
// its last time, and an empty last group gives the last main time plus a full interval.
TEST(BaseTradingEngine, IntrabarExitTime) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::vector<std::int64_t> main_times;
        std::int64_t entry_time;
        std::optional<std::vector<std::vector<std::int64_t>>> groups;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {{}, 0, std::nullopt, std::nullopt},
        {{1000}, 5, std::nullopt, 1000},
        {{1000}, 1000, std::nullopt, 1000 + 3600 / 60},
        {{1000, 4600}, 4600, std::nullopt, 4600 + 3600 / 60},
        {{0, 119}, 119, std::nullopt, 119 + 119 / 60},             // truncating division
        {{0, -119}, -119, std::nullopt, -119 + (-119 / 60)},       // toward zero
        {{0, 3600}, 0, std::vector<std::vector<std::int64_t>>{{10, 20}, {3610, 3700}}, 3700},
        {{0, 3600}, 0, std::vector<std::vector<std::int64_t>>{{10, 20}, {}}, 3600 + 3600},
        {{5000}, 0, std::vector<std::vector<std::int64_t>>{{}}, 5000 + 3600},
        // Sums past the 64-bit range saturate instead of overflowing.
        {{min, max}, max, std::nullopt, max},
        {{min, max}, 0, std::vector<std::vector<std::int64_t>>{{}, {}}, max},
        {{max, min}, min, std::nullopt, min},
    };
    for (const Case& c : cases) {
        BaseTradingEngine engine = make_engine();
        // The position's entry time is taken from this bar's time.
        ASSERT_TRUE(engine.open_position(signal(1), bar(c.entry_time, 100, 100, 100)));
        std::vector<Bar> main;
        for (const auto t : c.main_times) main.push_back(bar(t, 100, 100, 100));
        if (c.groups) {
            for (const auto& g : *c.groups) {
                std::vector<Bar> group;
                for (const auto t : g) group.push_back(bar(t, 100, 100, 100));
                engine.intrabar_groups().push_back(std::move(group));
            }
        }
        // In the saturating rows, max minus min clamps the interval to max, and the following
        // addition clamps again: max + max/60 stays max.
        EXPECT_EQ(engine.intrabar_exit_time(main), c.expected);
    }
    // A flat engine gives no time, even with a main bar present.
    EXPECT_EQ(make_engine().intrabar_exit_time(std::vector<Bar>{bar(1, 1, 1, 1)}), std::nullopt);  // flat
}

// A result from an untouched engine has no trades, zero return, a one-point equity curve, an empty
// trade analysis and two metrics entries.
TEST(BaseTradingEngine, GenerateBacktestResult) {
    BaseTradingEngine empty = make_engine();
    const BacktestResult none = empty.generate_backtest_result(false, std::nullopt);
    EXPECT_EQ(none.total_trades, 0u);
    EXPECT_EQ(none.winning_trades, 0u);
    EXPECT_EQ(none.losing_trades, 0u);
    EXPECT_EQ(none.total_commission, 0.0);
    EXPECT_EQ(none.final_capital, 100000.0);
    EXPECT_EQ(none.total_return, 0.0);
    EXPECT_EQ(none.equity_curve, LargeVector<double>{100000.0});
    EXPECT_TRUE(none.trade_analysis.empty());
    EXPECT_EQ(none.metrics.size(), 2u);

    BaseTradingEngine engine = make_engine();
    // Three trades are booked directly, with pnl 10, 0 and -4 and fees 0.25, 0.5 and 0.125.
    // record_trade moves capital to 100006.
    for (const auto& [pnl, fee] : {std::pair{10.0, 0.25}, std::pair{0.0, 0.5}, std::pair{-4.0, 0.125}}) {
        TradeResult t;
        t.pnl = pnl;
        t.commission_amount = fee;
        engine.record_trade(t);
    }
    // One equity point at 86400 seconds, a day after the Unix epoch, gives one timestamp, one
    // drawdown value and one daily return dated 1970-01-02.
    engine.record_equity(86400, engine.current_capital());
    const BacktestResult r = engine.generate_backtest_result(false, std::nullopt);
    EXPECT_EQ(r.total_trades, 3u);
    EXPECT_EQ(r.winning_trades, 1u);  // a zero pnl is neither
    EXPECT_EQ(r.losing_trades, 1u);
    EXPECT_EQ(r.total_commission, 0.25 + 0.5 + 0.125);
    EXPECT_EQ(r.final_capital, 100000.0 + 10.0 + 0.0 - 4.0);
    // total_return is a fraction of initial capital, here 6 / 100000, not a percent.
    EXPECT_EQ(r.total_return, (10.0 - 4.0) / 100000.0);
    EXPECT_EQ(r.trade_analysis.at("avg_win"), 10.0);
    EXPECT_EQ(r.equity_curve.size(), 2u);
    EXPECT_EQ(r.equity_curve_timestamps, LargeVector<std::int64_t>{86400});
    EXPECT_EQ(r.drawdown_series.size(), 1u);
    ASSERT_EQ(r.daily_returns.size(), 1u);
    EXPECT_EQ(r.daily_returns[0].date, "1970-01-02");
}

// With true and no price, no valuation trade is produced. Given a PricePoint, the open position is
// valued at that price as a Signal exit, without slippage even though the engine's slippage is
// 0.5.
TEST(BaseTradingEngine, ResultCanValueTheOpenPosition) {
    BaseTradingEngine engine = make_engine(0.1, 0.5);
    ASSERT_TRUE(engine.open_position(signal(-1, 80.0, 120.0), bar(7, 100, 100, 100)));
    const BacktestResult without = engine.generate_backtest_result(true, std::nullopt);
    EXPECT_TRUE(without.trades.empty());

    const BacktestResult r = engine.generate_backtest_result(true, PricePoint{9, 95.0});
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeResult& t = r.trades[0];
    // Short of 1 from 100 valued at 95 without slippage: gross 5, fee 0.1 % of 100 and of 95.
    const double gross = 100.0 - 95.0;
    // 0.1 + 0.095 = 0.195, so pnl is 5 - 0.195 = 4.805.
    const double fee = 0.1 / 100 * 100.0 + 0.1 / 100 * 95.0;
    EXPECT_EQ(t.side, "short");
    EXPECT_EQ(t.entry_time, 7);
    EXPECT_EQ(t.exit_time, 9);
    EXPECT_EQ(t.exit_price, 95.0);
    EXPECT_DOUBLE_EQ(t.commission_amount, fee);
    EXPECT_DOUBLE_EQ(t.pnl, gross - fee);
    EXPECT_DOUBLE_EQ(t.returns, gross / 100.0);  // a fraction, before fees
    EXPECT_EQ(t.exit_reason, ExitReason::Signal);
    EXPECT_EQ(t.take_profit, 80.0);
    EXPECT_EQ(t.stop_loss, 120.0);
    EXPECT_EQ(r.total_trades, 1u);
    // The valuation trade counts toward the totals and the total commission, though it is absent
    // from the engine's own trades.
    EXPECT_EQ(r.winning_trades, 1u);
    EXPECT_DOUBLE_EQ(r.total_commission, fee);
    // The engine keeps its position, and the final capital does not include the valuation.
    EXPECT_TRUE(engine.position().is_open());
    EXPECT_TRUE(engine.trades().empty());
    EXPECT_EQ(r.final_capital, 100000.0);
}

}  // namespace
}  // namespace vyr

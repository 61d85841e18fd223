/*
 * Tests TradingEngine::run_backtest_loop over daily bars and signals. It covers entries and exits
 * on signal values, fees and slippage, take-profit and stop-loss levels given per signal or taken
 * from the entry bar's range, exit-controller rules, end-of-data closes, and the equity curve,
 * result and exit statistics that remain afterwards. Helpers build bar records, a column view and
 * level-free signals. run resets the engine first, so a reused engine starts each run from its
 * initial capital. The last test requires the column and integer-signal forms to give the same run
 * as EnhancedSignal.
 */
#include "core/trading_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vyr {
namespace {

// Bars one day apart whose open, high and low equal the close unless given.
struct Bars {
    std::vector<Bar> bars;
    // Bar i gets timestamp i × 86400 and volume 1.0. Returning *this lets calls chain into one
    // expression.
    Bars& add(double close, std::optional<double> high = std::nullopt, std::optional<double> low = std::nullopt) {
        const std::int64_t t = static_cast<std::int64_t>(bars.size()) * 86400;
        bars.push_back(Bar{t, close, high.value_or(close), low.value_or(close), close, 1.0});
        return *this;
    }
};

// The bars as a table's columns; the volume column holds half of them.
struct Columns {
    std::vector<std::int64_t> timestamp;
    std::vector<double> open, high, low, close, volume;

    // Copies each bar field into its own column, keeping bar order.
    explicit Columns(const std::vector<Bar>& bars) {
        for (const Bar& bar : bars) {
            timestamp.push_back(bar.timestamp);
            open.push_back(bar.open);
            high.push_back(bar.high);
            low.push_back(bar.low);
            close.push_back(bar.close);
            // Only the first bars.size() / 2 volumes are kept, so 2000 bars give 1000 volumes. The
            // last test still needs runs over this view to match runs over the full records.
            if (volume.size() < bars.size() / 2) volume.push_back(bar.volume);
        }
    }
    // The view points into this object's vectors. The Columns must outlive it and stay unchanged
    // while it is used. The volume and timestamp lengths are passed separately.
    BarColumns view() const {
        return BarColumns{timestamp.data(), open.data(), high.data(), low.data(), close.data(),
                          volume.data(), volume.size(), timestamp.size()};
    }
};

// Wraps each value as a signal with no take-profit or stop-loss level.
std::vector<EnhancedSignal> plain(const std::vector<std::int32_t>& values) {
    std::vector<EnhancedSignal> signals;
    for (const std::int32_t v : values) signals.push_back(EnhancedSignal{v, std::nullopt, std::nullopt});
    return signals;
}

// Resets before running, so trades, equity and statistics from an earlier run on the same engine
// do not carry over.
BacktestResult run(TradingEngine& engine, const std::vector<Bar>& bars, const std::vector<EnhancedSignal>& signals) {
    engine.reset();
    return engine.run_backtest_loop(bars, signals);
}

// Compares every summary field, the equity curve with its timestamps, each trade's profit, exit
// time and reason, the metrics and the commission. The drawdown series and daily returns are
// compared only by length.
void expect_same_result(const BacktestResult& a, const BacktestResult& b) {
    EXPECT_EQ(a.initial_capital, b.initial_capital);
    EXPECT_EQ(a.final_capital, b.final_capital);
    EXPECT_EQ(a.total_return, b.total_return);
    EXPECT_EQ(a.total_trades, b.total_trades);
    EXPECT_EQ(a.winning_trades, b.winning_trades);
    EXPECT_EQ(a.losing_trades, b.losing_trades);
    EXPECT_EQ(a.equity_curve, b.equity_curve);
    EXPECT_EQ(a.equity_curve_timestamps, b.equity_curve_timestamps);
    ASSERT_EQ(a.trades.size(), b.trades.size());
    for (std::size_t i = 0; i < a.trades.size(); ++i) {
        EXPECT_EQ(a.trades[i].pnl, b.trades[i].pnl);
        EXPECT_EQ(a.trades[i].exit_time, b.trades[i].exit_time);
        EXPECT_EQ(a.trades[i].exit_reason, b.trades[i].exit_reason);
    }
    EXPECT_EQ(a.metrics, b.metrics);
    EXPECT_EQ(a.trade_analysis, b.trade_analysis);
    EXPECT_EQ(a.total_commission, b.total_commission);
    EXPECT_EQ(a.drawdown_series.size(), b.drawdown_series.size());
    EXPECT_EQ(a.daily_returns.size(), b.daily_returns.size());
}

TEST(RunBacktestLoop, NoBarsOrNoSignals) {
    TradingEngine engine;
    const std::vector<Bar> bars = Bars{}.add(100).add(101).bars;
    // One run has no bars with two signals, the other has two bars with no signals. Both give no
    // trades, and the curve holds only the default engine's 100000 capital.
    for (const auto& [b, s] : {std::pair{std::vector<Bar>{}, plain({1, 1})}, std::pair{bars, plain({})}}) {
        const BacktestResult r = run(engine, b, s);
        EXPECT_TRUE(r.trades.empty());
        EXPECT_EQ(r.equity_curve, LargeVector<double>{100000.0});
        EXPECT_TRUE(r.equity_curve_timestamps.empty());
        EXPECT_TRUE(r.drawdown_series.empty());
        EXPECT_TRUE(r.daily_returns.empty());
        EXPECT_EQ(r.final_capital, 100000.0);
    }
}

TEST(RunBacktestLoop, LongTradeWithFeesAndEquityCurve) {
    // commission 0.1 %, slippage 0.5, no dynamic levels.
    TradingEngine engine(1000.0, 0.1, 0.5, 1.0, false);
    // Traced: long at bar 0's close of 100. Signal 0 on bar 2 closes it at 110 − 0.5 = 109.5. Fees
    // are 0.1 + 0.1095, so profit is 9.5 − 0.2095 = 9.2905. Marks while open carry no fee: bar 1
    // shows 1004.
    const auto bars = Bars{}.add(100).add(104).add(110).add(107).bars;
    const BacktestResult r = run(engine, bars, plain({1, 1, 0, 0}));

    ASSERT_EQ(r.trades.size(), 1u);
    const TradeResult& t = r.trades[0];
    const double fill = 110.0 - 0.5;
    const double fee = 0.1 / 100 * 100.0 + 0.1 / 100 * fill;
    EXPECT_EQ(t.exit_reason, ExitReason::Signal);
    EXPECT_EQ(t.entry_time, 0);
    EXPECT_EQ(t.exit_time, 2 * 86400);
    EXPECT_DOUBLE_EQ(t.pnl, fill - 100.0 - fee);
    // One point per bar: marked at the close while open, then booked.
    EXPECT_EQ(r.equity_curve, (LargeVector<double>{1000.0, 1000.0, 1004.0, 1000.0 + t.pnl, 1000.0 + t.pnl}));
    EXPECT_EQ(r.equity_curve_timestamps, (LargeVector<std::int64_t>{0, 86400, 2 * 86400, 3 * 86400}));
    EXPECT_EQ(r.final_capital, 1000.0 + t.pnl);
    EXPECT_EQ(r.daily_returns.size(), 4u);
    const ExitStatistics stats = engine.get_exit_statistics();
    EXPECT_EQ(stats.total_exits, 1u);
    EXPECT_EQ(stats.signal_exits, 1u);
}

TEST(RunBacktestLoop, SignalHandlingOnOneBar) {
    const auto bars = Bars{}.add(100).add(110).add(120).add(130).bars;
    {
        // -1 while long closes and opens a short at the same close, paying both fees there.
        TradingEngine engine(1000.0, 0.1, 0.0, 1.0, false);
        // Traced: the long from 100 closes at 110 on bar 1. The short opened there closes at 130
        // at the end of the data, paying 0.11 + 0.13 in commission. Only the long's close counts
        // as a signal exit.
        const BacktestResult r = run(engine, bars, plain({1, -1, -1, -1}));
        ASSERT_EQ(r.trades.size(), 2u);
        EXPECT_EQ(r.trades[0].side, "long");
        EXPECT_EQ(r.trades[0].exit_time, 86400);
        EXPECT_EQ(r.trades[1].side, "short");
        EXPECT_EQ(r.trades[1].entry_time, 86400);
        EXPECT_EQ(r.trades[1].entry_price, 110.0);
        EXPECT_EQ(r.trades[1].exit_reason, ExitReason::EndOfData);
        EXPECT_DOUBLE_EQ(r.trades[1].commission_amount, 0.1 / 100 * 110.0 + 0.1 / 100 * 130.0);
        EXPECT_EQ(engine.get_exit_statistics().signal_exits, 1u);
    }
    {
        // 2 while long closes the long and stays flat; 2 while flat opens nothing.
        TradingEngine engine(1000.0, 0.0, 0.0, 1.0, false);
        // The long from 100 is closed by 2 at 110, for a profit of 10. The 1010 balance then holds
        // through the flat bars.
        const BacktestResult r = run(engine, bars, plain({1, 2, 2, 0}));
        ASSERT_EQ(r.trades.size(), 1u);
        EXPECT_EQ(r.trades[0].exit_reason, ExitReason::Signal);
        EXPECT_EQ(r.trades[0].pnl, 10.0);
        EXPECT_EQ(r.equity_curve.back(), 1010.0);
    }
    {
        // 1 while long and -1 while short keep the position.
        TradingEngine engine(1000.0, 0.0, 0.0, 1.0, false);
        // A short from 100 held to the close of 130 loses 30. No counted exit happens, so the
        // statistics stay at their defaults.
        const BacktestResult r = run(engine, bars, plain({-1, -1, -1, -1}));
        ASSERT_EQ(r.trades.size(), 1u);
        EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
        EXPECT_EQ(r.trades[0].pnl, 100.0 - 130.0);
        EXPECT_EQ(engine.get_exit_statistics(), ExitStatistics{});
    }
}

TEST(RunBacktestLoop, LevelExitThenReopenOnTheSameBar) {
    TradingEngine engine(1000.0, 0.0, 0.0, 1.0, false);
    // Bar 1's high of 106 reaches the take-profit of 105, while its low of 103 stays above the
    // stop of 95. The exit is filled at the level, not at the 104 close.
    const auto bars = Bars{}.add(100).add(104, 106.0, 103.0).add(104).bars;
    std::vector<EnhancedSignal> signals{{1, 105.0, 95.0}, {1, std::nullopt, std::nullopt}, {1, std::nullopt, std::nullopt}};
    const BacktestResult r = run(engine, bars, signals);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::TakeProfit);
    EXPECT_EQ(r.trades[0].exit_price, 105.0);
    EXPECT_EQ(r.trades[0].exit_time, 86400);
    EXPECT_EQ(r.trades[1].entry_time, 86400);  // reopened at bar 1's close
    EXPECT_EQ(r.trades[1].entry_price, 104.0);
    EXPECT_EQ(r.trades[1].exit_reason, ExitReason::EndOfData);
    const ExitStatistics stats = engine.get_exit_statistics();
    EXPECT_EQ(stats.total_exits, 1u);  // the level exit; end of data is not counted
    EXPECT_EQ(stats.signal_exits, 0u);
}

TEST(RunBacktestLoop, NeverExitCheckedOnTheEntryBar) {
    TradingEngine engine(1000.0, 0.0, 0.0, 1.0, false);
    // The entry bar's range covers both levels; the next bar covers neither.
    const auto bars = Bars{}.add(100, 150.0, 50.0).add(100).bars;
    // Levels 101 and 99 lie inside bar 0's range of 50 to 150 but are not tested there. Bar 1 is
    // flat at 100 and reaches neither, so only the end of the data closes the trade.
    const BacktestResult r = run(engine, bars, {{1, 101.0, 99.0}, {1, std::nullopt, std::nullopt}});
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(engine.get_exit_statistics().total_exits, 0u);
}

TEST(RunBacktestLoop, FewerSignalsThanBarsCloseAtTheLastBarOfTheData) {
    TradingEngine engine(1000.0, 0.0, 0.5, 1.0, false);
    const auto bars = Bars{}.add(100).add(102).add(104).add(109).bars;
    // Only the two signalled bars produce curve points. The open long is still closed at bar 3,
    // the last bar of the data, at 109 less 0.5 slippage. That close is not counted as an exit,
    // and it leaves no position open.
    const BacktestResult r = run(engine, bars, plain({0, 1}));
    EXPECT_EQ(r.equity_curve.size(), 3u);  // n + 1 points
    EXPECT_EQ(r.equity_curve_timestamps.back(), 86400);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(r.trades[0].exit_time, 3 * 86400);
    EXPECT_EQ(r.trades[0].exit_price, 109.0 - 0.5);
    EXPECT_EQ(r.final_capital, 1000.0 + r.trades[0].pnl);
    EXPECT_EQ(engine.get_exit_statistics(), ExitStatistics{});
    EXPECT_FALSE(engine.engine().position().is_open());

    // More signals than bars: the extra ones are ignored.
    const BacktestResult more = run(engine, bars, plain({0, 1, 1, 1, -1, -1}));
    // Four bars plus the initial point; signals past the last bar add nothing.
    EXPECT_EQ(more.equity_curve.size(), 5u);
    ASSERT_EQ(more.trades.size(), 1u);
    EXPECT_EQ(more.trades[0].exit_reason, ExitReason::EndOfData);
}

TEST(RunBacktestLoop, DynamicLevelsFromTheEntryBar) {
    TradingEngine engine(1000.0);  // dynamic levels on by default
    // Entry at 100 with range 2: take-profit 104, stop-loss 98; bar 1 reaches 104.
    const auto bars = Bars{}.add(100, 101.0, 99.0).add(103, 104.0, 102.0).bars;
    const BacktestResult r = run(engine, bars, plain({1, 0}));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::TakeProfit);
    // The exit is filled at the derived take-profit level, which here equals bar 1's high. Both
    // derived levels are stored on the trade.
    EXPECT_EQ(r.trades[0].exit_price, 104.0);
    EXPECT_EQ(r.trades[0].take_profit, 104.0);
    EXPECT_EQ(r.trades[0].stop_loss, 98.0);
}

TEST(RunBacktestLoop, ExitControllerHoldBarsAndCounters) {
    TradingEngine engine(1000.0, 0.0, 0.0, 1.0, false, ExitController(ExitRules::hold_bars_only(1)));
    const auto bars = Bars{}.add(100).add(101).add(102).add(103).add(104).bars;
    // Each bar-1 close exits on MaxBarsReached, and signal 1 reopens at that same close. Four such
    // exits happen, then the end of the data closes the fifth trade.
    const BacktestResult r = run(engine, bars, plain({1, 1, 1, 1, 1}));
    // Opened on bar 0, closed at bar 1's close and reopened there; again at 2, 3 and 4, then end of data.
    ASSERT_EQ(r.trades.size(), 5u);
    EXPECT_EQ(r.trades[4].exit_reason, ExitReason::EndOfData);
    EXPECT_EQ(r.trades[4].entry_time, 4 * 86400);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.trades[i].exit_reason, ExitReason::MaxBarsReached);
        EXPECT_EQ(r.trades[i].entry_time, static_cast<std::int64_t>(i) * 86400);
        EXPECT_EQ(r.trades[i].exit_time, static_cast<std::int64_t>(i + 1) * 86400);
    }
    // Only the total and max-bars counters are expected to be non-zero.
    ExitStatistics expected;
    expected.total_exits = 4;
    expected.max_bars_exits = 4;
    EXPECT_EQ(engine.get_exit_statistics(), expected);
    // The last position, opened on bar 4, was closed at the end of the data.
    EXPECT_EQ(engine.engine().exit_controller()->bars_held, 0u);
    EXPECT_EQ(engine.engine().exit_controller()->entry_time, 4 * 86400);

    // Clearing the statistics leaves the trades, so generate_result still reports all five.
    engine.reset_exit_statistics();
    EXPECT_EQ(engine.get_exit_statistics(), ExitStatistics{});
    EXPECT_EQ(engine.generate_result().total_trades, 5u);  // trades stay
}

TEST(RunBacktestLoop, ExitControllerRulesCountTheirOwnCounters) {
    // Drawdown of 5 % from 100, then the signal goes short: one MaxDrawdown and one Signal.
    ExitRules rules;
    rules.max_drawdown_percent = 5.0;
    TradingEngine engine(1000.0, 0.0, 0.0, 1.0, false, ExitController(rules));
    const auto bars = Bars{}.add(100).add(95).add(96).add(97).bars;
    // Traced: entry at 100, and bar 1's close of 95 is 5 % down, so the position exits at 95.
    // Signal 0 stays flat. Bar 2's 1 reopens at 96. Bar 3's −1 closes at 97 and opens a short,
    // which the end of the data closes.
    const BacktestResult r = run(engine, bars, plain({1, 0, 1, -1}));
    ASSERT_EQ(r.trades.size(), 3u);
    EXPECT_EQ(r.trades[0].exit_reason, ExitReason::MaxDrawdown);
    EXPECT_EQ(r.trades[0].exit_price, 95.0);
    EXPECT_EQ(r.trades[1].exit_reason, ExitReason::Signal);
    EXPECT_EQ(r.trades[2].exit_reason, ExitReason::EndOfData);
    ExitStatistics expected;
    expected.total_exits = 2;
    expected.drawdown_exits = 1;
    expected.signal_exits = 1;
    EXPECT_EQ(engine.get_exit_statistics(), expected);
}

TEST(TradingEngine, ContractSizeKeepsEquityAndTradesInAgreement) {
    TradingEngine engine(1000.0, 0.0, 0.0, 2.0, false);
    const auto bars = Bars{}.add(100).add(110).add(110).bars;
    const BacktestResult r = run(engine, bars, plain({1, 1, 0}));
    ASSERT_EQ(r.trades.size(), 1u);
    // The engine's contract size of 2 shows up as the trade's quantity, while the trade's
    // contract_size field is 1. Profit is 2 × (110 − 100) = 20.
    EXPECT_EQ(r.trades[0].quantity, 2.0);
    EXPECT_EQ(r.trades[0].contract_size, 1.0);
    EXPECT_EQ(r.trades[0].pnl, 10.0 * 2.0);
    // The open position at 110 is worth what its close at 110 books.
    EXPECT_EQ(r.equity_curve, (LargeVector<double>{1000.0, 1000.0, 1020.0, 1020.0}));
    // Equity never falls below an earlier point, so the maximum drawdown metric is zero.
    EXPECT_EQ(r.metrics.at("max_drawdown"), 0.0);
}

TEST(TradingEngine, GenerateResultResetAndController) {
    TradingEngine engine(1000.0, 0.1, 0.0, 1.0, false);
    const auto bars = Bars{}.add(100).add(90).add(120).bars;
    // Traced: long at 100; −1 at 90 closes it and opens a short; 0 at 120 closes the short.
    // generate_result then rebuilds that same result from the engine's state.
    const BacktestResult r = run(engine, bars, plain({1, -1, 0}));
    expect_same_result(engine.generate_result(), r);

    // Reset clears trades and statistics, leaving only the initial capital in the curve.
    engine.reset();
    const BacktestResult empty = engine.generate_result();
    EXPECT_TRUE(empty.trades.empty());
    EXPECT_EQ(empty.final_capital, 1000.0);
    EXPECT_EQ(empty.equity_curve, LargeVector<double>{1000.0});
    EXPECT_EQ(engine.get_exit_statistics(), ExitStatistics{});

    EXPECT_FALSE(engine.has_exit_controller());
    ExitController controller(ExitRules::hold_bars_only(2));
    engine.set_exit_controller(controller);
    controller.update_rules(ExitRules::hold_bars_only(9));  // the engine holds its own copy
    ASSERT_TRUE(engine.has_exit_controller());
    EXPECT_EQ(engine.engine().exit_controller()->rules, ExitRules::hold_bars_only(2));
    // Reset keeps the controller; only remove_exit_controller drops it, and removing twice is
    // allowed.
    engine.reset();
    EXPECT_TRUE(engine.has_exit_controller());
    engine.remove_exit_controller();
    engine.remove_exit_controller();
    EXPECT_FALSE(engine.has_exit_controller());
}

TEST(TradingEngine, SignalColumnRunsLikeSignalsWithoutLevels) {
    // A pseudo-random walk with signals from {-1, 0, 1, 2}, dynamic levels, fees, slippage
    // and an exit controller: the column form must give the same run as EnhancedSignal,
    // also over bars read from columns with 64-bit signals (only their low 32 bits count)
    // and when the signals end before the bars.
    Bars data;
    std::vector<std::int32_t> column;
    std::uint32_t state = 12345;
    double price = 100.0;
    for (int i = 0; i < 2000; ++i) {
        // A fixed-seed linear congruential step, so the walk and signals are the same on every
        // run.
        state = state * 1664525u + 1013904223u;
        // The top eight bits of state give 0 to 255, so each price step lies between −2 and about
        // +1.98.
        price += static_cast<double>(state >> 24) / 64.0 - 2.0;
        // The high sits 0 to 6 above the close and the low 0 to 4 below it, so derived levels vary
        // in width.
        data.add(price, price + static_cast<double>(state % 7), price - static_cast<double>(state % 5));
        // The signal keeps its previous value unless (state >> 8) % 40 is 38 or 39. It then takes
        // (state >> 16) % 4 − 1, which is one of −1, 0, 1 or 2. The first signal is 0.
        column.push_back(static_cast<std::int32_t>((state >> 8) % 40 < 38 ? (column.empty() ? 0 : column.back())
                                                                          : static_cast<int>((state >> 16) % 4) - 1));
    }
    ExitRules rules = ExitRules::hold_bars_only(30);
    rules.min_profit_percent = 3.0;
    const Columns columns(data.bars);
    std::vector<std::int64_t> wide;
    for (std::size_t i = 0; i < column.size(); ++i) {
        // Adds 0, 1 or 2 times 2^32 above each value. A negative value keeps its low 32 bits, so
        // −1 still reads back as −1. Matching results therefore show that only those bits count.
        wide.push_back(static_cast<std::int64_t>(column[i]) + (static_cast<std::int64_t>(i % 3) << 32));
    }
    for (const bool with_controller : {false, true}) {
        TradingEngine a(1000.0, 0.05, 0.1, 1.0, true);
        TradingEngine b(1000.0, 0.05, 0.1, 1.0, true);
        if (with_controller) {
            a.set_exit_controller(ExitController(rules));
            b.set_exit_controller(ExitController(rules));
        }
        a.reset();
        b.reset();
        const BacktestResult from_column = a.run_backtest_loop(data.bars, std::span<const std::int32_t>(column));
        const BacktestResult from_signals = b.run_backtest_loop(data.bars, plain(column));
        // More than 20 trades make sure the comparison covers many entries and exits, not an idle
        // run.
        EXPECT_GT(from_column.trades.size(), 20u);
        expect_same_result(from_column, from_signals);
        EXPECT_EQ(a.get_exit_statistics(), b.get_exit_statistics());

        // Once with a signal per bar, once with the last 300 bars unsignalled, so the end-of-data
        // close is compared too.
        for (const std::size_t signal_count : {column.size(), column.size() - 300}) {
            const std::span<const std::int32_t> narrow(column.data(), signal_count);
            // The copy carries a's settings and controller; reset clears the run it also copied.
            TradingEngine c = a;
            c.reset();
            const BacktestResult from_records = c.run_backtest_loop(data.bars, narrow);
            const ExitStatistics records_statistics = c.get_exit_statistics();
            c.reset();
            // Bars from the column view with 64-bit signals cut to the same count must match the
            // run over records.
            const BacktestResult from_columns = c.run_backtest_loop(columns.view(), std::span(wide).first(signal_count));
            expect_same_result(from_columns, from_records);
            EXPECT_EQ(c.get_exit_statistics(), records_statistics);
            c.reset();
            // Column bars with the 32-bit signals must match as well.
            expect_same_result(c.run_backtest_loop(columns.view(), narrow), from_records);
        }
    }
}

}  // namespace
}  // namespace vyr

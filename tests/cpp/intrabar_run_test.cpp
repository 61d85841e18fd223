#include "core/intrabar_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace vyr {
namespace {

constexpr std::int64_t hour = 3600;
constexpr double capital = 100000.0;

Bar bar(std::int64_t t, double open, double high, double low, double close) {
    return Bar{t, open, high, low, close, 1.0};
}

// A main bar whose open, high and low equal its close unless given.
Bar main_bar(std::int64_t t, double close, std::optional<double> high = std::nullopt,
             std::optional<double> low = std::nullopt) {
    return bar(t, close, high.value_or(close), low.value_or(close), close);
}

// A minute bar that trades only at its open unless a range is given.
Bar minute(std::int64_t t, double open, std::optional<double> high = std::nullopt,
           std::optional<double> low = std::nullopt) {
    return bar(t, open, high.value_or(open), low.value_or(open), open);
}

EnhancedSignal signal(std::int32_t value, std::optional<double> tp = std::nullopt,
                      std::optional<double> sl = std::nullopt) {
    return EnhancedSignal{value, tp, sl};
}

std::vector<EnhancedSignal> plain(const std::vector<std::int32_t>& values) {
    std::vector<EnhancedSignal> signals;
    for (const std::int32_t v : values) signals.push_back(signal(v));
    return signals;
}

BaseTradingEngine make_engine(double slippage = 0.0, double contract_size = 1.0, bool dynamic = false,
                              std::optional<ExitController> controller = std::nullopt, double commission = 0.0) {
    return BaseTradingEngine(capital, commission, slippage, contract_size, dynamic, std::move(controller));
}

// The run as the Python method drives it: reset, groups when minute bars are given, loop.
BacktestResult run(BaseTradingEngine& engine, const std::vector<Bar>& main_bars,
                   const std::optional<std::vector<Bar>>& minute_bars, const std::vector<EnhancedSignal>& signals) {
    engine.reset();
    if (minute_bars) build_intrabar_groups(engine.intrabar_groups(), main_bars, *minute_bars);
    return run_intrabar_loop(engine, main_bars, signals);
}

std::vector<std::int64_t> times(const std::vector<Bar>& bars) {
    std::vector<std::int64_t> out;
    for (const Bar& b : bars) out.push_back(b.timestamp);
    return out;
}

struct TradeShape {
    std::int64_t entry_time;
    std::int64_t exit_time;
    double entry_price;
    double exit_price;
    ExitReason reason;

    friend bool operator==(const TradeShape&, const TradeShape&) = default;
};

std::vector<TradeShape> shapes(const BacktestResult& result) {
    std::vector<TradeShape> out;
    for (const TradeResult& t : result.trades) {
        out.push_back({t.entry_time, t.exit_time, t.entry_price, t.exit_price, t.exit_reason});
    }
    return out;
}

void PrintTo(const TradeShape& t, std::ostream* os) {
    *os << "{" << t.entry_time << ", " << t.exit_time << ", " << t.entry_price << ", " << t.exit_price << ", "
        << exit_reason_name(t.reason) << "}";
}

// --- windows and groups -------------------------------------------------------------------------------------

TEST(IntrabarWindow, EndOfEachMainBar) {
    const std::vector<Bar> three{main_bar(0, 1), main_bar(hour, 1), main_bar(3 * hour, 1)};
    EXPECT_EQ(intrabar_window_end(three, 0), hour);
    EXPECT_EQ(intrabar_window_end(three, 1), 3 * hour);
    EXPECT_EQ(intrabar_window_end(three, 2), 5 * hour);  // the last spacing once more

    const std::vector<Bar> one{main_bar(500, 1)};
    EXPECT_EQ(intrabar_window_end(one, 0), 500 + 3600);  // whatever the timestamps' unit

    const std::vector<Bar> descending{main_bar(2 * hour, 1), main_bar(hour, 1)};
    EXPECT_EQ(intrabar_window_end(descending, 0), hour);
    EXPECT_EQ(intrabar_window_end(descending, 1), 0);

    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const std::vector<Bar> huge{main_bar(0, 1), main_bar(top - 1, 1)};
    EXPECT_EQ(intrabar_window_end(huge, 1), top);
    const std::vector<Bar> single_top{main_bar(top - 10, 1)};
    EXPECT_EQ(intrabar_window_end(single_top, 0), top);
}

TEST(IntrabarGroups, HalfOpenWindowsInInputOrder) {
    const std::vector<Bar> mains{main_bar(hour, 1), main_bar(2 * hour, 1)};
    // Before the first window, on both edges of the windows, and at the end of the last.
    const std::vector<Bar> minutes{minute(0, 1),        minute(hour, 2),         minute(hour + 60, 3),
                                   minute(2 * hour - 1, 4), minute(2 * hour, 5), minute(3 * hour - 1, 6),
                                   minute(3 * hour, 7)};
    std::vector<std::vector<Bar>> groups{{minute(5, 5)}, {}, {}};  // replaced, not extended
    build_intrabar_groups(groups, mains, minutes);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(times(groups[0]), (std::vector<std::int64_t>{hour, hour + 60, 2 * hour - 1}));
    EXPECT_EQ(times(groups[1]), (std::vector<std::int64_t>{2 * hour, 3 * hour - 1}));
    EXPECT_EQ(groups[1][0].open, 5.0);
}

TEST(IntrabarGroups, NoMinuteRowsOrNoMainBars) {
    const std::vector<Bar> mains{main_bar(0, 1), main_bar(hour, 1), main_bar(2 * hour, 1)};
    std::vector<std::vector<Bar>> groups;
    build_intrabar_groups(groups, mains, {});
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& g : groups) EXPECT_TRUE(g.empty());

    build_intrabar_groups(groups, {}, std::vector<Bar>{minute(0, 1)});
    EXPECT_TRUE(groups.empty());
}

TEST(IntrabarGroups, DescendingMainBarsHaveEmptyWindows) {
    const std::vector<Bar> mains{main_bar(3 * hour, 1), main_bar(2 * hour, 1), main_bar(hour, 1)};
    std::vector<Bar> minutes;
    for (std::int64_t t = 0; t < 5 * hour; t += 600) minutes.push_back(minute(t, 1));
    std::vector<std::vector<Bar>> groups;
    build_intrabar_groups(groups, mains, minutes);
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& g : groups) EXPECT_TRUE(g.empty());
}

// Minute bars and main bars in any order: the groups are those of scanning every minute bar
// for every window.
TEST(IntrabarGroups, AnyOrderMatchesAFullScan) {
    std::mt19937 random(20240101);
    std::uniform_int_distribution<std::int64_t> time(0, 40);
    for (int round = 0; round < 200; ++round) {
        std::vector<Bar> mains(1 + round % 7);
        for (Bar& b : mains) b = main_bar(time(random), 1);
        std::vector<Bar> minutes(round % 30);
        for (std::size_t k = 0; k < minutes.size(); ++k) minutes[k] = minute(time(random), static_cast<double>(k));
        if (round % 3 == 0) {
            std::sort(minutes.begin(), minutes.end(),
                      [](const Bar& a, const Bar& b) { return a.timestamp < b.timestamp; });
        }

        std::vector<std::vector<Bar>> groups;
        build_intrabar_groups(groups, mains, minutes);
        ASSERT_EQ(groups.size(), mains.size());
        for (std::size_t d = 0; d < mains.size(); ++d) {
            const std::int64_t start = mains[d].timestamp;
            const std::int64_t end = intrabar_window_end(mains, d);
            std::vector<double> expected;
            for (const Bar& m : minutes) {
                if (start <= m.timestamp && m.timestamp < end) expected.push_back(m.open);
            }
            std::vector<double> got;
            for (const Bar& m : groups[d]) got.push_back(m.open);
            EXPECT_EQ(got, expected) << "round " << round << ", main bar " << d;
        }
    }
}

// --- the bar loop -------------------------------------------------------------------------------------------

TEST(IntrabarLoop, WithoutMinuteDataOnlySignalsAndTheEndCloseTrades) {
    BaseTradingEngine engine = make_engine(0.5);
    // Ranges far past both levels; no minute bars, so no level is ever tested.
    const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 101, 150, 50), main_bar(2 * hour, 102, 150, 50),
                                 main_bar(3 * hour, 103, 150, 50)};
    const std::vector<EnhancedSignal> signals{signal(1, 105.0, 95.0), signal(1), signal(0), signal(-1, 90.0, 110.0)};
    const BacktestResult result = run(engine, mains, std::nullopt, signals);

    // The short entered at the last bar's time leaves 1/60 of the spacing later.
    EXPECT_EQ(shapes(result),
              (std::vector<TradeShape>{{0, 2 * hour, 100.0, 101.5, ExitReason::Signal},
                                       {3 * hour, 3 * hour + 60, 103.0, 103.5, ExitReason::EndOfData}}));
    EXPECT_TRUE(engine.intrabar_groups().empty());
    EXPECT_EQ(engine.exit_statistics().total_exits, 2u);
    EXPECT_EQ(engine.exit_statistics().signal_exits, 1u);
    EXPECT_FALSE(engine.has_position());
}

TEST(IntrabarLoop, LevelInTheEntryMinuteWaitsForALaterMinute) {
    BaseTradingEngine engine = make_engine(0.5, 1.0, false, std::nullopt, 0.1);
    const std::vector<Bar> mains{main_bar(0, 100, 110, 90), main_bar(hour, 100)};
    const std::vector<Bar> minutes{minute(0, 100, 120, 80),  // the entry minute reaches both levels
                                   minute(60, 100, 104, 96), minute(120, 104, 106, 103), minute(180, 90, 91, 89),
                                   minute(hour, 100)};
    const BacktestResult result = run(engine, mains, minutes, {signal(1, 105.0, 95.0), signal(1, 105.0, 95.0)});

    // Filled at the level without slippage; not reopened before the next main bar, whose
    // entry minute is then skipped as well; the last position leaves at the last minute.
    EXPECT_EQ(shapes(result), (std::vector<TradeShape>{{0, 120, 100.0, 105.0, ExitReason::TakeProfit},
                                                       {hour, hour, 100.0, 99.5, ExitReason::EndOfData}}));
    EXPECT_DOUBLE_EQ(result.trades[0].commission_amount, 0.1 / 100 * 100.0 + 0.1 / 100 * 105.0);
    EXPECT_DOUBLE_EQ(result.trades[0].pnl, 5.0 - result.trades[0].commission_amount);
    EXPECT_EQ(result.equity_curve, (LargeVector<double>{capital, capital + result.trades[0].pnl,
                                                        capital + result.trades[0].pnl}));
    const ExitStatistics& stats = engine.exit_statistics();
    EXPECT_EQ(stats.total_exits, 2u);  // the take-profit and the end-of-data close
    EXPECT_EQ(stats.signal_exits + stats.max_bars_exits + stats.profit_exits, 0u);
}

TEST(IntrabarLoop, OneMinuteReachingBothLevelsStopsOut) {
    for (const std::int32_t side : {1, -1}) {
        BaseTradingEngine engine = make_engine();
        const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 100)};
        const std::vector<Bar> minutes{minute(0, 100), minute(60, 100, 120, 80)};
        // Take-profit 2 away, stop-loss 10 away: nearer would win on a bar, not in a minute.
        const EnhancedSignal s = side == 1 ? signal(1, 102.0, 90.0) : signal(-1, 98.0, 110.0);
        const BacktestResult result = run(engine, mains, minutes, {s, signal(0)});
        ASSERT_EQ(result.trades.size(), 1u) << side;
        EXPECT_EQ(result.trades[0].exit_reason, ExitReason::StopLoss);
        EXPECT_EQ(result.trades[0].exit_price, side == 1 ? 90.0 : 110.0);
        EXPECT_EQ(result.trades[0].exit_time, 60);
    }
}

TEST(IntrabarLoop, EmptyGroupsDeferTheExitTestToTheNextMinutes) {
    BaseTradingEngine engine = make_engine();
    // Main bar 1 has no minutes though its own range crosses the stop-loss.
    const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 100, 100, 80), main_bar(2 * hour, 100),
                                 main_bar(3 * hour, 100)};
    const std::vector<Bar> minutes{minute(2 * hour, 97, 97, 94), minute(2 * hour + 60, 100)};
    const BacktestResult result =
        run(engine, mains, minutes, {signal(1, 110.0, 95.0), signal(1), signal(1), signal(1, 110.0, 95.0)});

    // Entered on main bar 0 at its own time (no minute); the first minute of bar 2 stops it.
    // Reopened on bar 3, which has no minute either: its end close falls at the end of its window.
    ASSERT_EQ(result.trades.size(), 2u);
    EXPECT_EQ(shapes(result)[0], (TradeShape{0, 2 * hour, 100.0, 95.0, ExitReason::StopLoss}));
    EXPECT_EQ(shapes(result)[1], (TradeShape{3 * hour, 4 * hour, 100.0, 100.0, ExitReason::EndOfData}));
    EXPECT_EQ(result.equity_curve.size(), 5u);
    EXPECT_EQ(result.equity_curve_timestamps, (LargeVector<std::int64_t>{0, hour, 2 * hour, 3 * hour}));
}

TEST(IntrabarLoop, SignalClosesAtTheFirstMinuteAndOpensTheOtherSide) {
    BaseTradingEngine engine = make_engine(0.5, 1.0, true);
    const std::vector<Bar> mains{main_bar(0, 100, 101, 99), main_bar(hour, 104, 106, 102)};
    const std::vector<Bar> minutes{minute(30, 99), minute(hour + 30, 103), minute(hour + 90, 104)};
    const BacktestResult result = run(engine, mains, minutes, plain({1, -1}));

    // The long leaves at the first minute's open less slippage, timed at the main bar; the
    // short enters at the main bar's close, timed at the first minute, with levels from the
    // main bar's range (4).
    ASSERT_EQ(result.trades.size(), 2u);
    EXPECT_EQ(shapes(result)[0], (TradeShape{30, hour, 100.0, 102.5, ExitReason::Signal}));
    EXPECT_EQ(shapes(result)[1], (TradeShape{hour + 30, hour + 90, 104.0, 104.5, ExitReason::EndOfData}));
    EXPECT_EQ(result.trades[1].take_profit, 96.0);
    EXPECT_EQ(result.trades[1].stop_loss, 108.0);
    EXPECT_EQ(engine.exit_statistics().signal_exits, 1u);
    EXPECT_EQ(engine.exit_statistics().total_exits, 2u);
}

TEST(IntrabarLoop, ExitRulesWaitUntilAfterTheEntryBar) {
    const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 101), main_bar(2 * hour, 102)};
    const struct {
        const char* name;
        std::vector<Bar> minutes;
        std::vector<TradeShape> trades;
    } cases[] = {
        {"first minute at the main bar's time",
         {minute(0, 100), minute(60, 100), minute(hour, 101), minute(2 * hour, 102), minute(2 * hour + 60, 102)},
         {{0, hour, 100.0, 100.5, ExitReason::MaxBarsReached},
          {2 * hour, 2 * hour + 60, 102.0, 101.5, ExitReason::EndOfData}}},
        // Closed by the rule in its own main bar, the first trade would exit at 0, before its
        // entry at 60, and every later main bar would do the same.
        {"first minute after the main bar's time",
         {minute(60, 100), minute(hour + 60, 101), minute(2 * hour + 60, 102)},
         {{60, hour, 100.0, 100.5, ExitReason::MaxBarsReached},
          {2 * hour + 60, 2 * hour + 60, 102.0, 101.5, ExitReason::EndOfData}}},
    };
    for (const auto& c : cases) {
        // Zero bars allowed: the rule holds as soon as it is asked.
        BaseTradingEngine engine = make_engine(0.5, 1.0, false, ExitController(ExitRules::hold_bars_only(0)));
        const BacktestResult result = run(engine, mains, c.minutes, plain({1, 1, 1}));
        EXPECT_EQ(shapes(result), c.trades) << c.name;
        for (const TradeResult& t : result.trades) EXPECT_GE(t.exit_time, t.entry_time) << c.name;
        EXPECT_EQ(engine.exit_statistics().max_bars_exits, 1u) << c.name;
        EXPECT_EQ(engine.exit_statistics().total_exits, 2u) << c.name;
    }
}

TEST(IntrabarLoop, BarsHeldCountsMainBarsUntilTheRuleHolds) {
    BaseTradingEngine engine = make_engine(0.5, 1.0, false, ExitController(ExitRules::hold_bars_only(2)));
    std::vector<Bar> mains;
    std::vector<Bar> minutes;
    for (std::int64_t d = 0; d < 5; ++d) {
        mains.push_back(main_bar(d * hour, 100.0 + static_cast<double>(d)));
        minutes.push_back(minute(d * hour + 30, 100.0 + static_cast<double>(d)));
    }
    const BacktestResult result = run(engine, mains, minutes, plain({1, 1, 1, 1, 1}));

    ASSERT_EQ(result.trades.size(), 2u);
    EXPECT_EQ(shapes(result)[0], (TradeShape{30, 2 * hour, 100.0, 101.5, ExitReason::MaxBarsReached}));
    EXPECT_EQ(engine.exit_statistics().max_bars_exits, 1u);
    // Reopened on bar 3; one bar later the count stands at 1 and stays after the run.
    EXPECT_EQ(engine.exit_controller()->bars_held, 1u);
    EXPECT_EQ(engine.exit_controller()->entry_time, 3 * hour + 30);
}

TEST(IntrabarLoop, FewerSignalsThanMainBars) {
    const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 101), main_bar(2 * hour, 102),
                                 main_bar(3 * hour, 110)};
    const std::vector<Bar> minutes{minute(10, 100), minute(2 * hour + 10, 102), minute(3 * hour + 10, 109),
                                   minute(3 * hour + 20, 110)};
    for (const bool with_minutes : {true, false}) {
        BaseTradingEngine engine = make_engine();
        const BacktestResult result =
            run(engine, mains, with_minutes ? std::optional(minutes) : std::nullopt, plain({1, 1}));
        // Two equity points, then the close at the last main bar of the data.
        EXPECT_EQ(result.equity_curve, (LargeVector<double>{capital, capital, capital + 1.0}));
        ASSERT_EQ(result.trades.size(), 1u);
        EXPECT_EQ(result.trades[0].exit_price, 110.0);
        EXPECT_EQ(result.trades[0].exit_time, with_minutes ? 3 * hour + 20 : 3 * hour);
        EXPECT_EQ(result.final_capital, capital + 10.0);
        EXPECT_EQ(engine.exit_statistics().total_exits, 1u);
    }
}

TEST(IntrabarLoop, OpenPositionsAreMarkedByPriceMoveTimesQuantity) {
    BaseTradingEngine engine(capital, 0.0, 0.0, 2.0, false, std::nullopt);
    const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 110), main_bar(2 * hour, 105)};
    const BacktestResult result = run(engine, mains, std::vector<Bar>{}, plain({1, 1, 1}));
    EXPECT_EQ(result.equity_curve, (LargeVector<double>{capital, capital, capital + 20.0, capital + 10.0}));
    ASSERT_EQ(result.trades.size(), 1u);
    EXPECT_EQ(result.trades[0].pnl, 10.0);
    EXPECT_EQ(result.trades[0].quantity, 2.0);
    // Minute data without rows: every group is empty, and the close falls a spacing later.
    EXPECT_EQ(engine.intrabar_groups().size(), 3u);
    EXPECT_EQ(result.trades[0].exit_time, 3 * hour);
}

TEST(IntrabarLoop, DescendingMainBarsExitOnlyBySignalOrAtTheEnd) {
    BaseTradingEngine engine = make_engine();
    const std::vector<Bar> mains{main_bar(2 * hour, 100), main_bar(hour, 100), main_bar(0, 100)};
    std::vector<Bar> minutes;
    for (std::int64_t t = 0; t < 4 * hour; t += 60) minutes.push_back(minute(t, 100, 200, 1));
    const BacktestResult result = run(engine, mains, minutes, {signal(1, 101.0, 99.0), signal(1), signal(1)});
    ASSERT_EQ(result.trades.size(), 1u);
    EXPECT_EQ(result.trades[0].exit_reason, ExitReason::EndOfData);
}

TEST(IntrabarLoop, NoMainBarsOrNoSignals) {
    BaseTradingEngine engine = make_engine();
    const std::vector<Bar> mains{main_bar(0, 100), main_bar(hour, 101)};
    for (const auto& [m, s] : {std::pair{std::vector<Bar>{}, plain({1})}, std::pair{mains, plain({})}}) {
        const BacktestResult result = run(engine, m, std::vector<Bar>{minute(0, 100)}, s);
        EXPECT_TRUE(result.trades.empty());
        EXPECT_EQ(result.equity_curve, LargeVector<double>{capital});
        EXPECT_EQ(result.final_capital, capital);
        EXPECT_EQ(engine.exit_statistics().total_exits, 0u);
    }
}

}  // namespace
}  // namespace vyr

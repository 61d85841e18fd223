/*
 * Checks the dashboard builder's pure functions on small hand-built inputs: bar-interval
 * estimation, per-trade extended info with intrabar paths, the equity curve, the drawdown curve,
 * monthly returns, and the full build_dashboard assembly. The helpers make bars whose close
 * encodes their position and trades with only the core fields set, so each expected figure can be
 * recomputed by hand next to the call. The build_dashboard tests capture standard output, so the
 * exact text, count and order of the printed warnings is part of the checked behaviour. Many cases
 * probe extremes: int64 limits, NaN prices, duplicate or unsorted timestamps, and zero bases for
 * percentages.
 */
#include "dashboard/builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dashboard/metrics.hpp"

namespace vyr::dashboard {
namespace {

// Used to give bars NaN highs and lows and equity points a NaN value, to check what the builders
// skip and what they pass through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The two int64 limits make time differences of 2^64−1, which do not fit in int64, so the tests
// can check saturation instead of overflow.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Unix seconds of a UTC date.
std::int64_t utc(int year, unsigned month, unsigned day) {
    // sys_days counts whole days since 1970-01-01, so multiplying by 86400 gives the midnight UTC
    // second of that date; for example, utc(1970, 1, 2) is 86400.
    const std::chrono::sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return d.time_since_epoch().count() * std::int64_t{86400};
}

using Trades = std::vector<TradeResult>;

// Bar fields are timestamp, open, high, low, close and volume, so a bar made here has open
// close−1, high close+2 and low close−3, with volume 10; high and low always bracket the close.
Bar bar_at(std::int64_t t, double close) { return Bar{t, close - 1, close + 2, close - 3, close, 10}; }

// Closes run 100, 101, 102… in list order, so the close of a matched bar shows which position it
// came from.
std::vector<Bar> bars_at(const std::vector<std::int64_t>& timestamps) {
    std::vector<Bar> bars;
    for (std::size_t i = 0; i < timestamps.size(); ++i) bars.push_back(bar_at(timestamps[i], 100.0 + double(i)));
    return bars;
}

// Only the side, times, prices, quantity and pnl are set; every other TradeResult field keeps its
// default, which several expectations below rely on.
TradeResult trade(std::string side, std::int64_t entry_time, std::int64_t exit_time, double entry_price,
                  double exit_price, double quantity, double pnl) {
    TradeResult t;
    t.side = std::move(side);
    t.entry_time = entry_time;
    t.exit_time = exit_time;
    t.entry_price = entry_price;
    t.exit_price = exit_price;
    t.quantity = quantity;
    t.pnl = pnl;
    return t;
}

// Intervals are the positive differences of consecutive timestamps in list order; zero and
// negative steps are dropped. bar_interval takes the upper median of them, or 1 when none remain.
// For example, {0, 3, 4, 10} gives steps 3, 1, 6; sorted as 1, 3, 6, the result is 3.
TEST(DashboardBarInterval, UpperMedianOfPositiveDifferences) {
    struct Case {
        std::vector<std::int64_t> timestamps;
        std::vector<std::int64_t> intervals;
        std::int64_t interval;
    };
    // In {0, 60, 60, 180} the steps are 60, 0, 120; the zero is dropped, and the upper of 60 and
    // 120 is taken. In {120, 60, 180} the −60 step is dropped.
    const Case cases[] = {
        {{}, {}, 1},
        {{5}, {}, 1},
        {{0, 60, 60, 180}, {60, 120}, 120},  // upper of the two middle values
        {{120, 60, 180}, {120}, 120},
        {{0, 3, 4, 10}, {3, 1, 6}, 3},
        {{7, 7, 7}, {}, 1},
        {{9, 5, 1}, {}, 1},
        {{0, 1, 2}, {1, 1}, 1},
        {{int64_min, int64_max}, {int64_max}, int64_max},  // saturated, no overflow
    };
    // The timestamp count is streamed into each failure message so the failing case can be
    // identified.
    for (const Case& c : cases) {
        const auto bars = bars_at(c.timestamps);
        EXPECT_EQ(collect_positive_bar_intervals(bars), c.intervals) << c.timestamps.size();
        EXPECT_EQ(bar_interval(bars), c.interval) << c.timestamps.size();
    }
}

// One trade exercises the copied fields and the derived ones; a second, with entry price 0,
// exercises the guard on percent change.
TEST(DashboardExtendedTrades, FieldsFromTheTrade) {
    // Exit 510 comes before entry 600, so the duration is negative and shows that the division
    // truncates toward zero.
    TradeResult t = trade("short", 600, 510, 50.0, 40.0, 3.0, 30.0);
    t.returns = 20.0;
    t.exit_reason = ExitReason::TakeProfit;
    t.contract_size = 5.0;
    t.take_profit = 40.0;
    TradeResult zero = trade("long", 0, 0, 0.0, 4.0, 1.0, 4.0);
    zero.exit_reason = ExitReason::MinProfitReached;

    const std::vector<TradeResult> trades{t, zero};
    // No main bars and no intrabar bars are given, so the bar-matched and path fields must stay
    // empty. The bar interval is 60 and the generator's contract size is 2.0.
    const auto out = build_extended_trades(trades, {}, std::nullopt, 60, 2.0);
    ASSERT_EQ(out.size(), 2u);
    const ExtendedTradeInfo& a = out[0];
    // trade_id is the 1-based position in the input list.
    EXPECT_EQ(a.trade_id, 1);
    EXPECT_EQ(a.open_time, 600);
    EXPECT_EQ(a.close_time, 510);
    EXPECT_EQ(a.entry_price, 50.0);
    EXPECT_EQ(a.exit_price, 40.0);
    EXPECT_EQ(a.side, "short");
    EXPECT_EQ(a.profit, 30.0);
    EXPECT_EQ(a.returns, 20.0);
    // The exit reason comes out as the enumerator's name in text form.
    EXPECT_EQ(a.exit_reason, "TakeProfit");
    EXPECT_EQ(a.duration_bars, -1);  // −90 / 60 truncated toward zero
    EXPECT_EQ(a.price_change, 40.0 - 50.0);
    EXPECT_EQ(a.price_change_pct, (40.0 - 50.0) / 50.0 * 100);
    EXPECT_EQ(a.contract_size, 5.0);  // the trade's own, not the generator's
    EXPECT_EQ(a.quantity, 3.0);
    EXPECT_EQ(a.take_profit, std::optional<double>(40.0));
    EXPECT_FALSE(a.stop_loss.has_value());
    EXPECT_FALSE(a.intrabar_data.has_value());
    // Without intrabar data, the excursions stay at 0 rather than being left unset.
    EXPECT_EQ(a.max_favorable_excursion, 0.0);
    EXPECT_EQ(a.max_adverse_excursion_signed, 0.0);
    EXPECT_FALSE(a.entry_bar_ohlc.has_value());
    EXPECT_FALSE(a.exit_bar_ohlc.has_value());

    EXPECT_EQ(out[1].trade_id, 2);
    EXPECT_EQ(out[1].exit_reason, "MinProfitReached");
    EXPECT_EQ(out[1].price_change_pct, 0.0);  // entry price 0

    // Durations across the whole 64-bit range saturate.
    const std::vector<TradeResult> wide{trade("long", int64_min, int64_max, 1, 1, 1, 0),
                                        trade("long", int64_max, int64_min, 1, 1, 1, 0)};
    // With an interval of 1, the span from int64_min to int64_max is 2^64−1 and is clamped to
    // int64_max. The reversed trade is clamped to int64_min.
    const auto w = build_extended_trades(wide, {}, std::nullopt, 1, 1.0);
    EXPECT_EQ(w[0].duration_bars, int64_max);
    EXPECT_EQ(w[1].duration_bars, int64_min);
    // With an interval of 4, the 2^64−1 span divided by 4 fits in int64. The expected value shows
    // that the quotient is taken from the full-width difference before any clamping.
    EXPECT_EQ(build_extended_trades(wide, {}, std::nullopt, 4, 1.0)[0].duration_bars,
              static_cast<std::int64_t>(((static_cast<__int128>(1) << 64) - 1) / 4));
}

TEST(DashboardExtendedTrades, EntryAndExitBarsByExactTimestamp) {
    // Duplicate timestamps: the last bar in list order is found, sorted or not.
    for (const bool sorted : {true, false}) {
        // The two bars at 120 close at 2 and 3; the one closing at 3 comes later in the list.
        std::vector<Bar> bars{bar_at(60, 1), bar_at(120, 2), bar_at(120, 3), bar_at(180, 4)};
        // The swap only exchanges the 60 and 180 bars, so the two 120 bars keep positions 1 and 2
        // and bars[2] is still the later one.
        if (!sorted) std::swap(bars[0], bars[3]);
        // The second trade exits at 60, before its entry at 90. Entry and exit bars are looked up
        // independently, each by its own exact timestamp.
        const std::vector<TradeResult> trades{trade("long", 120, 180, 1, 1, 1, 0), trade("long", 90, 60, 1, 1, 1, 0)};
        const auto out = build_extended_trades(trades, bars, std::nullopt, 60, 1.0);
        ASSERT_TRUE(out[0].entry_bar_ohlc.has_value()) << sorted;
        const BarOHLC& entry = *out[0].entry_bar_ohlc;
        EXPECT_EQ(entry.timestamp, 120);
        EXPECT_EQ(entry.close, 3.0) << sorted;
        EXPECT_EQ(entry.open, bars[2].open);
        EXPECT_EQ(entry.high, bars[2].high);
        EXPECT_EQ(entry.low, bars[2].low);
        EXPECT_EQ(entry.volume, bars[2].volume);
        ASSERT_TRUE(out[0].exit_bar_ohlc.has_value());
        EXPECT_EQ(out[0].exit_bar_ohlc->close, 4.0);
        EXPECT_FALSE(out[1].entry_bar_ohlc.has_value());  // no bar at 90
        ASSERT_TRUE(out[1].exit_bar_ohlc.has_value());
        EXPECT_EQ(out[1].exit_bar_ohlc->close, 1.0);
    }
}

TEST(DashboardExtendedTrades, IntrabarPathAndExcursions) {
    // Intrabar bars every 10 s from 0 to 100; the short trade runs from 20 to 50 inclusive.
    std::vector<Bar> intrabar;
    // Flat bars at 100 outside the trade, so any non-zero excursion can only come from the four
    // bars inside it.
    for (std::int64_t t = 0; t <= 100; t += 10) intrabar.push_back(Bar{t, 100, 100, 100, 100, 1});
    intrabar[2] = Bar{20, 100, 101, 95, 98, 1};
    intrabar[3] = Bar{30, 98, 104, 97, 103, 1};
    intrabar[4] = Bar{40, 103, 102, 99, 100, 1};
    intrabar[5] = Bar{50, 100, 100, 99, 99.5, 1};
    const double contract_size = 2.5;
    // A short trade with entry 100 and quantity 4; the favourable direction is down.
    const std::vector<TradeResult> trades{trade("short", 20, 50, 100.0, 99.5, 4.0, 2.0)};
    const auto out = build_extended_trades(trades, {}, intrabar, 10, contract_size);

    const ExtendedTradeInfo& info = out[0];
    ASSERT_TRUE(info.intrabar_data.has_value());
    // Bars at 20, 30, 40 and 50 fall within [entry, exit] with both ends inclusive, which gives
    // four points.
    ASSERT_EQ(info.intrabar_data->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Bar& bar = intrabar[i + 2];
        const IntrabarPoint& p = (*info.intrabar_data)[i];
        EXPECT_EQ(p.timestamp, bar.timestamp);
        EXPECT_EQ(p.price, bar.close);
        // For a short trade the unrealized pnl is (entry − close) · quantity · contract size; for
        // the first point, (100 − 98) · 4 · 2.5 = 20.
        EXPECT_EQ(p.unrealized_pnl, (100.0 - bar.close) * 4.0 * contract_size);
        EXPECT_EQ(p.price_change_from_entry, bar.close - 100.0);
        EXPECT_EQ(p.price_change_pct_from_entry, (bar.close - 100.0) / 100.0 * 100);
    }
    EXPECT_EQ(info.max_favorable_excursion_signed, 5.0);  // entry − lowest low 95
    EXPECT_EQ(info.max_adverse_excursion_signed, -4.0);   // entry − highest high 104
    // The unsigned excursions are the magnitudes of the signed ones.
    EXPECT_EQ(info.max_favorable_excursion, 5.0);
    EXPECT_EQ(info.max_adverse_excursion, 4.0);

    // The same bars for a long trade: high − entry and low − entry.
    const auto long_out = build_extended_trades(Trades{trade("long", 20, 50, 100.0, 99.5, 4.0, -2.0)}, {}, intrabar, 10,
                                                contract_size);
    // For a long trade, favourable is highest high 104 − 100 = 4 and adverse is lowest low 95 −
    // 100 = −5.
    EXPECT_EQ(long_out[0].max_favorable_excursion_signed, 4.0);
    EXPECT_EQ(long_out[0].max_adverse_excursion_signed, -5.0);
    // With the sign reversed for a long trade, the first point is (98 − 100) · 4 · 2.5 = −20.
    EXPECT_EQ((*long_out[0].intrabar_data)[0].unrealized_pnl, (98.0 - 100.0) * 4.0 * contract_size);
}

TEST(DashboardExtendedTrades, PathEdgeCases) {
    // The middle bar has NaN high and low but a finite close, so it can still yield a path point
    // while adding nothing to the excursions.
    std::vector<Bar> intrabar{Bar{10, 5, 7, 3, 6, 1}, Bar{20, 6, nan, nan, 6, 1}, Bar{30, 6, 9, 1, 8, 1}};
    struct Case {
        const char* name;
        TradeResult t;
        std::size_t points;
        double favorable;
        double adverse;
    };
    // Traces: "all bars" gives favourable 9 − 5 = 4 and adverse 1 − 5 = −4. In the fourth-listed
    // case the only bar has low 3, above entry 2, yet the adverse value stays 0: it is capped at
    // zero. Only the exact lowercase "long" gets the long formulas; "LONG" gets entry − low = 4
    // and entry − high = −4.
    const Case cases[] = {
        {"between bars", trade("long", 11, 19, 5, 5, 1, 0), 0, 0, 0},
        {"after the last bar", trade("long", 31, 40, 5, 5, 1, 0), 0, 0, 0},
        {"exit before entry", trade("long", 30, 10, 5, 5, 1, 0), 0, 0, 0},
        {"NaN bar skipped", trade("long", 15, 20, 5, 5, 1, 0), 1, 0, 0},
        {"all bars", trade("long", 0, 100, 5, 5, 1, 0), 3, 9.0 - 5, 1.0 - 5},
        {"favourable never below 0", trade("long", 10, 10, 2, 5, 1, 0), 1, 7.0 - 2, 0},
        {"side in capitals is short", trade("LONG", 30, 30, 5, 5, 1, 0), 1, 5.0 - 1, 5.0 - 9},
    };
    for (const Case& c : cases) {
        // Main bars are empty and the contract size is 1, so only the intrabar path is under test.
        const auto out = build_extended_trades(Trades{c.t}, {}, intrabar, 10, 1.0);
        ASSERT_TRUE(out[0].intrabar_data.has_value()) << c.name;  // an empty path is a list, not none
        EXPECT_EQ(out[0].intrabar_data->size(), c.points) << c.name;
        EXPECT_EQ(out[0].max_favorable_excursion_signed, c.favorable) << c.name;
        EXPECT_EQ(out[0].max_adverse_excursion_signed, c.adverse) << c.name;
    }
    // Entry price 0: percent changes are 0.
    const auto zero = build_extended_trades(Trades{trade("long", 10, 10, 0, 5, 1, 0)}, {}, intrabar, 10, 1.0);
    EXPECT_EQ((*zero[0].intrabar_data)[0].price_change_pct_from_entry, 0.0);
    EXPECT_EQ((*zero[0].intrabar_data)[0].price_change_from_entry, 6.0);
    // Given but empty intrabar bars still build (empty) paths.
    const auto none = build_extended_trades(Trades{trade("long", 10, 10, 0, 5, 1, 0)}, {}, std::span<const Bar>{}, 10, 1.0);
    ASSERT_TRUE(none[0].intrabar_data.has_value());
    EXPECT_TRUE(none[0].intrabar_data->empty());
}

// Equity at a close computed from the definition: realized pnl of the trades whose exit has
// been reached plus the open trades' unrealized profit.
TEST(DashboardEquityCurve, RealizedPlusUnrealized) {
    const double capital = 1000.0;
    const double cs = 2.0;
    // Closes are 10, 12, 9, 11 and 13 at times 0 to 240.
    const std::vector<Bar> bars{bar_at(0, 10), bar_at(60, 12), bar_at(120, 9), bar_at(180, 11), bar_at(240, 13)};
    const std::vector<TradeResult> trades{
        trade("long", 60, 180, 12, 11, 3, -3.5),     // open at 60 and 120, realized at 180
        trade("short", 0, 240, 10, 13, 1, -3.25),    // open until 240
        trade("long", 120, 120, 9, 9, 5, 0.75),      // in and out at one bar: realized only
    };
    const auto curve = build_equity_curve(trades, bars, capital, cs);
    ASSERT_EQ(curve.size(), bars.size());

    // The third value traced: 1000 + 0.75 realized + 2 · (10 − 9) for the short trade + 3 · 2 · (9
    // − 12) for the open long trade = 984.75. The long trade counts as open at its entry bar 60,
    // then realized at 180 with no unrealized part.
    const double expected[] = {
        capital + 1 * cs * (10.0 - 10),
        capital + 1 * cs * (10.0 - 12) + 3 * cs * (12.0 - 12),
        capital + 0.75 + 1 * cs * (10.0 - 9) + 3 * cs * (9.0 - 12),
        capital + 0.75 - 3.5 + 1 * cs * (10.0 - 11),
        capital + 0.75 - 3.5 - 3.25,
    };
    // Starting from the capital makes the first return relative to the initial capital.
    double previous = capital;
    for (std::size_t i = 0; i < curve.size(); ++i) {
        EXPECT_EQ(curve[i].timestamp, bars[i].timestamp);
        EXPECT_DOUBLE_EQ(curve[i].equity, expected[i]) << i;
        // Returns are a fraction of the previous equity, while cumulative returns are a percent of
        // the initial capital.
        EXPECT_DOUBLE_EQ(curve[i].returns, (curve[i].equity - previous) / previous) << i;
        EXPECT_DOUBLE_EQ(curve[i].cumulative_returns, (curve[i].equity - capital) / capital * 100) << i;
        previous = curve[i].equity;
    }
}

TEST(DashboardEquityCurve, TradeClosingBeforeItOpens) {
    // Exit at 60, entry at 150: realized at the bar of 60, open again from 180 to the end.
    const std::vector<Bar> bars{bar_at(0, 10), bar_at(60, 11), bar_at(120, 12), bar_at(180, 13), bar_at(240, 14)};
    // Closes are 10 to 14. The pnl of 5 is realized from the bar at 60. From 180 on, the trade
    // also adds 13 − 10 and then 14 − 10 of unrealized profit, because its entry at 150 has been
    // passed.
    const auto curve = build_equity_curve(Trades{trade("long", 150, 60, 10, 11, 1, 5)}, bars, 100.0, 1.0);
    const double expected[] = {100, 105, 105, 105 + (13.0 - 10), 105 + (14.0 - 10)};
    for (std::size_t i = 0; i < curve.size(); ++i) EXPECT_EQ(curve[i].equity, expected[i]) << i;

    // No bar between exit and entry: like a trade in and out at one bar.
    const auto same = build_equity_curve(Trades{trade("long", 70, 65, 10, 11, 1, 5)}, bars, 100.0, 1.0);
    const double same_expected[] = {100, 100, 105, 105, 105};
    for (std::size_t i = 0; i < same.size(); ++i) EXPECT_EQ(same[i].equity, same_expected[i]) << i;
}

TEST(DashboardEquityCurve, KeepsBarOrderAndGuardsTheBase) {
    // The timestamps are out of order; the curve keeps the input order and values each bar by its
    // own time and close.
    const std::vector<Bar> bars{bar_at(120, 10), bar_at(60, 11), bar_at(180, 12)};
    const auto curve = build_equity_curve(Trades{trade("long", 60, 200, 10, 12, 1, 2)}, bars, 0.0, 1.0);
    ASSERT_EQ(curve.size(), 3u);
    EXPECT_EQ(curve[0].timestamp, 120);
    EXPECT_EQ(curve[1].timestamp, 60);
    EXPECT_EQ(curve[2].timestamp, 180);
    EXPECT_EQ(curve[0].equity, 0.0);  // the trade entered at the first bar (60 ≤ 120)
    // At 180 the close 12 against entry 10 gives 2. The bar at 60 similarly gives 11 − 10 = 1,
    // which the last returns check uses as its base.
    EXPECT_EQ(curve[2].equity, 12.0 - 10);
    for (const EquityPoint& p : curve) {
        EXPECT_EQ(p.cumulative_returns, 0.0);  // initial capital 0
    }
    EXPECT_EQ(curve[0].returns, 0.0);
    // Whenever the base is 0, the return is reported as 0 instead of dividing.
    EXPECT_EQ(curve[1].returns, 0.0);  // previous equity 0
    EXPECT_EQ(curve[2].returns, (2.0 - 1.0) / 1.0);
}

TEST(DashboardDrawdownCurve, AgainstTheRunningPeak) {
    // The peak starts at the given initial capital of 100, so the first point, 90, is already at
    // −10, or −10 %. NaN equity does not move the peak, and its drawdown stays NaN. The last point
    // is 99 − 110 = −11, or −10 %.
    const std::vector<EquityPoint> equity{{1, 90, 0, 0}, {2, 110, 0, 0}, {3, nan, 0, 0}, {4, 99, 0, 0}};
    const auto curve = build_drawdown_curve(equity, 100.0);
    ASSERT_EQ(curve.size(), 4u);
    const double peaks[] = {100, 110, 110, 110};
    for (std::size_t i = 0; i < curve.size(); ++i) {
        EXPECT_EQ(curve[i].timestamp, equity[i].timestamp);
        EXPECT_EQ(curve[i].peak_equity, peaks[i]) << i;
        if (i == 2) {
            EXPECT_TRUE(std::isnan(curve[i].drawdown));
            continue;
        }
        EXPECT_EQ(curve[i].current_equity, equity[i].equity);
        EXPECT_EQ(curve[i].drawdown, equity[i].equity - peaks[i]) << i;
        EXPECT_EQ(curve[i].drawdown_pct, (equity[i].equity - peaks[i]) / peaks[i] * 100) << i;
    }

    // While the peak is not positive, the percent stays 0.
    const auto flat = build_drawdown_curve(std::vector<EquityPoint>{{1, -5, 0, 0}, {2, 3, 0, 0}}, 0.0);
    EXPECT_EQ(flat[0].drawdown, -5.0);
    EXPECT_EQ(flat[0].drawdown_pct, 0.0);
    EXPECT_EQ(flat[1].peak_equity, 3.0);
}

// The returns fields are left 0; the equity vector must be at least as long as the timestamp
// vector.
std::vector<EquityPoint> points_at(const std::vector<std::int64_t>& timestamps, const std::vector<double>& equity) {
    std::vector<EquityPoint> out;
    for (std::size_t i = 0; i < timestamps.size(); ++i) out.push_back(EquityPoint{timestamps[i], equity[i], 0, 0});
    return out;
}

TEST(DashboardMonthlyReturns, MonthsAndTheFinalMonthRule) {
    // Exit times decide which month a trade counts in. The last second of 31 January still counts
    // for January, and the exit at int64_max, whose year overflows 32 bits, counts for no month.
    const std::vector<TradeResult> trades{trade("long", 0, utc(2024, 1, 5), 1, 1, 1, 0),
                                          trade("long", 0, utc(2024, 1, 31) + 86399, 1, 1, 1, 0),
                                          trade("long", 0, utc(2024, 2, 1), 1, 1, 1, 0),
                                          trade("long", 0, int64_max, 1, 1, 1, 0)};  // year beyond 32 bits
    // The last point is not on 29 February: February is dropped.
    const auto cut = build_monthly_returns(
        points_at({utc(2024, 1, 30), utc(2024, 1, 31), utc(2024, 2, 10)}, {100, 110, 120}), trades);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].year, 2024);
    EXPECT_EQ(cut[0].month, 1);
    EXPECT_EQ(cut[0].return_pct, (110.0 - 100.0) / 100.0 * 100);
    EXPECT_EQ(cut[0].trades_count, 2);

    // The last point falls one hour into 29 February, which is the month's last day, so February
    // is kept.
    const auto full = build_monthly_returns(
        points_at({utc(2024, 1, 30), utc(2024, 1, 31), utc(2024, 2, 10), utc(2024, 2, 29) + 3600},
                  {100, 110, 120, 90}),
        trades);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[1].month, 2);
    // From January's last equity, 110 (from February's own first, 120, it would be −25 %).
    EXPECT_EQ(full[1].return_pct, (90.0 - 110.0) / 110.0 * 100);
    EXPECT_EQ(full[1].trades_count, 1);
}

// Each month's return runs from the previous month's last equity, so a move between two
// months' points belongs to the later month; the first month runs from its own first point.
TEST(DashboardMonthlyReturns, MovesAcrossTheMonthEndCount) {
    const struct {
        std::vector<std::int64_t> timestamps;
        std::vector<double> equity;
        std::vector<double> returns;
    } cases[] = {
        // a 10 % jump on the first of February (from each month's own first point: 0 % and 0 %)
        {{utc(2024, 1, 30), utc(2024, 1, 31), utc(2024, 2, 1), utc(2024, 2, 29)},
         {100, 100, 110, 110},
         {0.0, (110.0 - 100.0) / 100.0 * 100}},
        {{utc(2024, 1, 15), utc(2024, 1, 31), utc(2024, 2, 29), utc(2024, 3, 1), utc(2024, 3, 31)},
         {200, 220, 198, 150, 165},
         {(220.0 - 200.0) / 200.0 * 100, (198.0 - 220.0) / 220.0 * 100, (165.0 - 198.0) / 198.0 * 100}},
        // a month that starts from a non-positive equity returns 0; the next one starts from it too
        {{utc(2024, 1, 31), utc(2024, 2, 1), utc(2024, 2, 29), utc(2024, 3, 31)},
         {-5, 10, 20, 30},
         {0.0, 0.0, (30.0 - 20.0) / 20.0 * 100}},
    };
    for (const auto& c : cases) {
        // No trades are given, so only return_pct matters here.
        const auto months = build_monthly_returns(points_at(c.timestamps, c.equity), {});
        // In the third case, January's base is its own first point, −5, and gives 0. February's
        // base is January's last point, −5, again 0. March runs from February's last point 20 to
        // 30, which is 50 %.
        ASSERT_EQ(months.size(), c.returns.size());
        for (std::size_t i = 0; i < months.size(); ++i) EXPECT_EQ(months[i].return_pct, c.returns[i]) << i;
    }
}

TEST(DashboardMonthlyReturns, EdgeCases) {
    // A month whose first equity is not positive returns 0; a month seen again later opens a
    // new entry; the first month is kept however late it starts.
    const auto months = build_monthly_returns(
        points_at({utc(2023, 12, 31), utc(2024, 1, 31), utc(2023, 12, 1), utc(2024, 1, 31)}, {0, 5, 7, 9}), {});
    ASSERT_EQ(months.size(), 4u);
    EXPECT_EQ(months[0].year, 2023);
    EXPECT_EQ(months[0].return_pct, 0.0);
    EXPECT_EQ(months[2].month, 12);
    EXPECT_EQ(months[3].month, 1);

    // Times before 1970 fall into their own months (the day rounds toward minus infinity).
    const auto early = build_monthly_returns(points_at({-1, 0}, {100, 100}), {});
    ASSERT_EQ(early.size(), 1u);  // 1970-01 is dropped: 1 January is not its last day
    EXPECT_EQ(early[0].year, 1969);
    EXPECT_EQ(early[0].month, 12);

    // Points whose year does not fit 32 bits are skipped; as the last point it keeps the list.
    const auto skipped = build_monthly_returns(points_at({utc(2024, 3, 5), int64_max}, {100, 50}), {});
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].return_pct, 0.0);
    // The int64_min point is skipped, leaving only the 31 March point.
    const auto lowest = build_monthly_returns(points_at({int64_min, utc(2024, 3, 31)}, {100, 50}), {});
    ASSERT_EQ(lowest.size(), 1u);
    EXPECT_EQ(lowest[0].month, 3);

    EXPECT_TRUE(build_monthly_returns({}, {}).empty());
}

// The exact text build_dashboard prints for the contract-size case. Tests compare stdout against
// it byte for byte, so it must change together with the builder's message.
const std::string contract_size_warning =
    "⚠️ contract_size генератора не равен 1, а quantity сделок уже учитывает размер контракта движка — "
    "нереализованная прибыль умножится на него дважды\n";

TEST(DashboardBuild, AssemblesEveryPart) {
    std::vector<Bar> main_bars;
    for (std::int64_t i = 0; i < 40; ++i) {
        // Forty daily bars from 1 January 2024, so the bar interval is 86400 and the monthly
        // returns span January and February.
        main_bars.push_back(bar_at(utc(2024, 1, 1) + i * 86400, 100.0 + double(i % 7) - double(i % 3)));
    }
    std::vector<Bar> intrabar;
    // Six-hour bars, four per day, covering the same forty days.
    for (std::int64_t i = 0; i < 40 * 4; ++i) {
        intrabar.push_back(bar_at(utc(2024, 1, 1) + i * 21600, 100.0 + double(i % 5)));
    }
    BacktestResult result;
    result.initial_capital = 5.0;  // not read: the settings' capital is used
    result.trades = {trade("long", main_bars[2].timestamp, main_bars[9].timestamp, 99, 105, 2, 12),
                     trade("short", main_bars[12].timestamp, main_bars[30].timestamp, 104, 100, 1, 4)};
    result.total_trades = 2;
    result.total_commission = 1.5;
    result.metrics["sharpe_ratio"] = 0.25;

    DashboardSettings settings;
    settings.initial_capital = 1000.0;
    // A contract size of 3, with quantities other than 1, triggers the contract-size warning. The
    // output is expected to hold only that line: no bar-order warnings and nothing from the
    // self-check.
    settings.contract_size = 3.0;
    settings.use_intrabar_resolution = true;

    testing::internal::CaptureStdout();
    const DashboardResult d = build_dashboard(result, main_bars, intrabar, settings);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, contract_size_warning);  // sorted bars and consistent figures

    EXPECT_EQ(d.backtest_result.initial_capital, 5.0);
    EXPECT_EQ(d.backtest_result.metrics.at("sharpe_ratio"), 0.25);
    EXPECT_EQ(d.backtest_result.trades.size(), 2u);

    const auto trades = std::span<const TradeResult>(result.trades);
    // Recomputed with the settings' capital and contract size, so build_dashboard must use those
    // and not result.initial_capital.
    const auto curve = build_equity_curve(trades, main_bars, 1000.0, 3.0);
    ASSERT_EQ(d.equity_curve.size(), curve.size());
    for (std::size_t i = 0; i < curve.size(); ++i) EXPECT_EQ(d.equity_curve[i].equity, curve[i].equity);
    EXPECT_EQ(d.drawdown_curve.size(), curve.size());
    EXPECT_EQ(d.monthly_returns.size(), build_monthly_returns(curve, trades).size());

    // Arguments are the curve, the trades, the total trade count, the total commission, and the
    // 86400 interval of the daily bars.
    const PerformanceMetrics m = calculate_performance_metrics(curve, trades, 2, 1.5, 86400);
    EXPECT_EQ(d.performance_metrics.sharpe_ratio, m.sharpe_ratio);
    EXPECT_EQ(d.performance_metrics.total_commission, m.total_commission);
    EXPECT_EQ(d.performance_metrics.max_drawdown, m.max_drawdown);
    EXPECT_EQ(d.trade_statistics.total_trades, 2);
    // The trades last 7 and 18 days, which averages to 12.5 daily bars.
    EXPECT_EQ(d.trade_statistics.avg_bars_in_trade, (7.0 * 86400 + 18.0 * 86400) / 2 / 86400);

    ASSERT_EQ(d.extended_trades.size(), 2u);
    EXPECT_EQ(d.extended_trades[0].duration_bars, 7);
    ASSERT_TRUE(d.extended_trades[0].intrabar_data.has_value());
    // Seven days is 28 six-hour steps; counting both ends inclusive gives 29 points.
    EXPECT_EQ(d.extended_trades[0].intrabar_data->size(), 7u * 4 + 1);  // both ends inclusive
    EXPECT_EQ(d.extended_trades[1].entry_bar_ohlc->close, main_bars[12].close);

    // Paths only with intrabar resolution on; commission and slippage change nothing.
    DashboardSettings plain = settings;
    plain.use_intrabar_resolution = false;
    plain.commission = 7;
    plain.slippage = 3;
    testing::internal::CaptureStdout();
    const DashboardResult p = build_dashboard(result, main_bars, intrabar, plain);
    // The output is captured only to keep the repeated warning out of the test log; its text is
    // not checked.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(p.extended_trades[0].intrabar_data.has_value());
    EXPECT_EQ(p.extended_trades[0].max_favorable_excursion, 0.0);
    // The same Sharpe ratio shows that the commission and slippage settings are not fed into the
    // metrics.
    EXPECT_EQ(p.performance_metrics.sharpe_ratio, d.performance_metrics.sharpe_ratio);
}

TEST(DashboardBuild, EmptyMainBars) {
    BacktestResult result;
    result.trades = {trade("long", 0, 90, 1, 2, 1, 1)};
    testing::internal::CaptureStdout();
    // With no main bars the bar interval falls back to 1, the curves are empty, and no bar can
    // match a trade time.
    const DashboardResult d = build_dashboard(result, {}, std::nullopt, DashboardSettings{});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(d.equity_curve.empty());
    EXPECT_TRUE(d.drawdown_curve.empty());
    EXPECT_TRUE(d.monthly_returns.empty());
    ASSERT_EQ(d.extended_trades.size(), 1u);
    EXPECT_EQ(d.extended_trades[0].duration_bars, 90);  // bar interval 1
    EXPECT_FALSE(d.extended_trades[0].entry_bar_ohlc.has_value());
    EXPECT_FALSE(d.extended_trades[0].exit_bar_ohlc.has_value());
    // No bar warning; the self-check reports the empty curve.
    EXPECT_EQ(printed,
              "⚠️ Dashboard metrics self-check produced 1 warning(s):\n"
              "   - equity_curve is empty\n");
}

// A trade's quantity already holds the engine's contract size: a second one in the generator
// multiplies the unrealized profit again, which earns one warning line.
TEST(DashboardBuild, ContractSizeTwiceWarning) {
    // The cases are consistent with a warning only when the contract size is not 1 and at least
    // one trade quantity is not 1.
    const struct {
        double contract_size;
        std::vector<double> quantities;
        bool warned;
    } cases[] = {
        {500, {500, 500}, true}, {3, {1, 2}, true}, {0.5, {0.5}, true},
        {1, {500, 500}, false},  {500, {1, 1}, false}, {500, {}, false},
    };
    for (const auto& c : cases) {
        BacktestResult result;
        for (const double q : c.quantities) result.trades.push_back(trade("long", 0, 60, 100, 101, q, q));
        DashboardSettings settings;
        settings.contract_size = c.contract_size;
        testing::internal::CaptureStdout();
        build_dashboard(result, bars_at({0, 60, 120}), std::nullopt, settings);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.starts_with(contract_size_warning), c.warned) << c.contract_size;
        // Searching past the warning finds no second mention of contract_size, so the line is
        // printed at most once.
        EXPECT_EQ(printed.find("contract_size", c.warned ? contract_size_warning.size() : 0), std::string::npos);
    }
}

TEST(DashboardBuild, BarOrderWarnings) {
    const std::string unsorted = "⚠️ Основные бары не отсортированы по времени — результаты могут быть искажены\n";
    const std::string duplicate =
        "⚠️ Обнаружены дубликаты timestamp в барах — поиск по времени может быть некорректен\n";
    struct Case {
        std::vector<std::int64_t> timestamps;
        std::string prefix;
    };
    // {0, 60, 60, 180} has an equal neighbour but no decrease, so it only counts as a duplicate.
    // {120, 60, 180} decreases without repeats.
    const Case cases[] = {
        {{0, 60, 120}, ""},
        {{0, 60, 60, 180}, duplicate},
        {{120, 60, 180}, unsorted},
        {{60, 60, 0, 0}, unsorted + duplicate},  // each once, the unsorted one first
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        build_dashboard(BacktestResult{}, bars_at(c.timestamps), std::nullopt, DashboardSettings{});
        const std::string printed = testing::internal::GetCapturedStdout();
        // The expected lines must form the very start of the output; the two find calls then
        // confirm neither warning appears again after them.
        EXPECT_EQ(printed.substr(0, c.prefix.size()), c.prefix) << c.timestamps.size();
        EXPECT_EQ(printed.find("Основные бары", c.prefix.size()), std::string::npos);
        EXPECT_EQ(printed.find("дубликаты", c.prefix.size()), std::string::npos);
    }
}

}  // namespace
}  // namespace vyr::dashboard

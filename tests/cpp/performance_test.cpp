#include "core/performance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/civil_date.hpp"

namespace vyr {
namespace {

std::vector<TradeResult> trades_with(std::vector<double> pnls, std::vector<double> returns) {
    std::vector<TradeResult> trades(pnls.size());
    for (std::size_t i = 0; i < trades.size(); ++i) {
        trades[i].pnl = pnls[i];
        trades[i].returns = returns[i];
    }
    return trades;
}

TEST(Metrics, SharpeRatioOverTradeReturns) {
    EXPECT_EQ(sharpe_ratio({}), 0.0);
    EXPECT_EQ(sharpe_ratio(trades_with({5}, {2.5})), 0.0);              // one trade: no spread
    EXPECT_EQ(sharpe_ratio(trades_with({1, 1, 1}, {4, 4, 4})), 0.0);    // identical returns
    // returns 1, 2, 3, 6: mean 3, population variance (4 + 1 + 0 + 9) / 4 = 3.5
    EXPECT_DOUBLE_EQ(sharpe_ratio(trades_with({0, 0, 0, 0}, {1, 2, 3, 6})), 3.0 / std::sqrt(3.5));
    // returns -1, -3: mean -2, variance 1
    EXPECT_DOUBLE_EQ(sharpe_ratio(trades_with({0, 0}, {-1, -3})), -2.0);
}

TEST(Metrics, TradeAnalysisAveragesWinsAndLosses) {
    EXPECT_TRUE(trade_analysis({}).empty());

    const MetricMap mixed = trade_analysis(trades_with({10, -4, 0, 6}, {0, 0, 0, 0}));
    EXPECT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed.at("avg_win"), (10.0 + 6.0) / 2);
    EXPECT_EQ(mixed.at("avg_loss"), -4.0);

    const MetricMap only_zero = trade_analysis(trades_with({0}, {0}));
    EXPECT_EQ(only_zero.at("avg_win"), 0.0);
    EXPECT_EQ(only_zero.at("avg_loss"), 0.0);
}

TEST(Metrics, DrawdownsFromTheRunningPeak) {
    struct Case {
        std::vector<double> curve;
        std::vector<std::int64_t> timestamps;
        double initial;
        double max_dd;
        std::vector<double> series;
    };
    const Case cases[] = {
        {{100000}, {}, 100000, 0.0, {}},
        {{100, 110, 99, 120}, {1, 2, 3}, 100, (110.0 - 99.0) / 110.0, {0.0, (110.0 - 99.0) / 110.0, 0.0}},
        {{100, 90}, {1}, 100, 0.1, {0.1}},                   // measured from the initial capital
        {{100, 90, 80}, {1, 2, 3, 4}, 100, 0.2, {0.1, 0.2}}, // extra timestamps have no equity
        {{100, 90, 80}, {1}, 100, 0.2, {0.1}},               // extra equity has no timestamp
        {{}, {1}, 100, 0.0, {}},
        // A zero peak has no drawdown (no division by zero).
        {{0, -5, -3}, {1, 2}, 0, 0.0, {0.0, 0.0}},
        // A first element above the initial capital lifts the maximum's peak, not the series'.
        {{120, 110, 130}, {1, 2}, 100, (120.0 - 110.0) / 120.0, {0.0, 0.0}},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(max_drawdown(c.curve, c.initial), c.max_dd);
        const auto series = drawdown_series(c.curve, c.timestamps, c.initial);
        ASSERT_EQ(series.size(), c.series.size());
        for (std::size_t k = 0; k < series.size(); ++k) {
            EXPECT_EQ(series[k].timestamp, c.timestamps[k]);
            EXPECT_DOUBLE_EQ(series[k].drawdown, c.series[k]);
        }
    }
}

TEST(Metrics, MaxDrawdownMatchesThePointwiseDefinition) {
    // Pseudo-random curves, some dipping to and below zero, against a direct evaluation of
    // max over points of (peak − v) / peak with the running peak.
    std::uint32_t state = 7;
    for (int round = 0; round < 200; ++round) {
        std::vector<double> curve;
        double v = 100.0;
        for (int i = 0; i < 50; ++i) {
            state = state * 1664525u + 1013904223u;
            v += static_cast<double>(state >> 25) - 64.0 - (round % 3 == 0 ? 10.0 : 0.0);
            curve.push_back(v);
        }
        const double initial = round % 5 == 0 ? 0.0 : 100.0;
        double peak = initial;
        double expected = 0.0;
        for (const double x : curve) {
            peak = std::max(peak, x);
            const double dd = peak > 0.0 ? (peak - x) / peak : 0.0;
            expected = std::max(expected, dd);
        }
        EXPECT_EQ(max_drawdown(curve, initial), expected) << round;
    }
}

struct Day {
    const char* date;
    double return_pct;
};

void expect_days(std::span<const DailyReturn> actual, const std::vector<Day>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].date, expected[i].date) << i;
        EXPECT_DOUBLE_EQ(actual[i].return_pct, expected[i].return_pct) << i;
    }
}

TEST(Metrics, DailyReturnsUseTheLastValueOfEachUtcDate) {
    EXPECT_TRUE(daily_returns({{100000}}, {}, 100000).empty());

    expect_days(daily_returns({{100, 101, 102, 99}}, {{0, 3600, 86400}}, 100),
                {{"1970-01-01", (102.0 - 100.0) / 100.0}, {"1970-01-02", (99.0 - 102.0) / 102.0}});

    // Before 1970 the day is floored: -1 s is 1969-12-31, -86401 s is 1969-12-30.
    expect_days(daily_returns({{100, 110, 120, 90}}, {{-86401, -1, 0}}, 100),
                {{"1969-12-30", 0.1}, {"1969-12-31", (120.0 - 110.0) / 110.0}, {"1970-01-01", (90.0 - 120.0) / 120.0}});

    // A later pair overwrites an earlier one of its date, whatever the times; dates come out sorted.
    expect_days(daily_returns({{100, 130, 105, 140, 110}}, {{86400, 100, 90000, 0}}, 100),
                {{"1970-01-01", (110.0 - 100.0) / 100.0}, {"1970-01-02", (140.0 - 110.0) / 110.0}});

    // A day after a value of exactly 0 has a return of 0.
    expect_days(daily_returns({{0, 5, 0, 7}}, {{0, 86400, 2 * 86400}}, 0),
                {{"1970-01-01", 0.0}, {"1970-01-02", (0.0 - 5.0) / 5.0}, {"1970-01-03", 0.0}});
}

TEST(Metrics, DailyReturnsSortDatesAsText) {
    // Millisecond stamps read as seconds: 1.7e12 s is about 53871 years of 31556952 s
    // after 1970, so late in year 55840.
    const auto far = daily_returns({{100, 200}}, {{1'700'000'000'000}}, 100);
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0].date.substr(0, 6), "55840-");
    EXPECT_EQ(far[0].date.size(), 11u);

    // 10000-01-01 (day 10957 + 20 × 146097) sorts before 1970-01-02 as text, so its
    // return is taken first, from the initial capital.
    const std::int64_t y10000 = (10957 + 20 * 146097) * std::int64_t{86400};
    const auto days = daily_returns({{100, 200, 300}}, {{86400, y10000}}, 100);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].date, "10000-01-01");
    EXPECT_EQ(days[1].date, "1970-01-02");
    EXPECT_DOUBLE_EQ(days[0].return_pct, (300.0 - 100.0) / 100.0);
    EXPECT_DOUBLE_EQ(days[1].return_pct, (200.0 - 300.0) / 300.0);

    // Extreme timestamps have dates too.
    const auto extremes = daily_returns({{100, 100, 100}},
                                        {{std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max()}},
                                        100);
    ASSERT_EQ(extremes.size(), 2u);
    EXPECT_EQ(extremes[0].date, "-292277022657-01-27");
    EXPECT_EQ(extremes[1].date, "292277026596-12-04");
}

// Daily returns as defined: the last value per date in point order, dates sorted as text.
std::vector<Day> reference_days(const std::vector<double>& curve, const std::vector<std::int64_t>& timestamps,
                                double initial, std::vector<std::string>& texts) {
    std::map<std::string, double> last;
    for (std::size_t k = 0; k < timestamps.size() && k + 1 < curve.size(); ++k) {
        last[civil::utc_date_text(timestamps[k])] = curve[k + 1];
    }
    std::vector<Day> days;
    texts.clear();
    texts.reserve(last.size());
    double prev = initial;
    for (const auto& [date, value] : last) {
        texts.push_back(date);
        days.push_back(Day{texts.back().c_str(), prev == 0.0 ? 0.0 : (value - prev) / prev});
        prev = value;
    }
    return days;
}

TEST(Metrics, OnePassOverTheCurveMatchesTheDefinitions) {
    // Hourly, shuffled and repeating timestamps (including years past 9999, whose dates
    // sort out of day order), with curves of every length around the timestamps': the
    // combined pass and its copy of the curve agree with the parts and the reference.
    std::uint32_t state = 99;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = 1 + next() % 300;
        std::vector<std::int64_t> timestamps;
        for (std::size_t k = 0; k < n; ++k) {
            switch (round % 4) {
                case 0: timestamps.push_back(1'600'000'000 + static_cast<std::int64_t>(k) * 3600); break;
                case 1: timestamps.push_back(static_cast<std::int64_t>(next() % 20) * 40'000 - 300'000); break;
                case 2: timestamps.push_back(static_cast<std::int64_t>(next() % 5) * 200'000'000'000); break;
                default: timestamps.push_back(static_cast<std::int64_t>(k / 30) * 86400 + next() % 86400); break;
            }
        }
        std::vector<double> curve{100.0};
        const std::size_t points = n + (round % 3) - 1;  // one fewer, as many, one more
        for (std::size_t k = 0; k < points; ++k) curve.push_back(curve.back() + static_cast<double>(next() % 21) - 10.0);
        const double initial = round % 5 == 0 ? 90.0 : 100.0;
        const auto trades = trades_with({3, -1, 0}, {1, 2, 4});

        CurveCopy copy;
        const PerformanceMetrics m = calculate_metrics(trades, curve, timestamps, initial, &copy);
        EXPECT_TRUE(std::ranges::equal(copy.equity_curve, curve)) << round;
        EXPECT_TRUE(std::ranges::equal(copy.equity_curve_timestamps, timestamps)) << round;
        EXPECT_EQ(m.metrics.at("max_drawdown"), max_drawdown(curve, initial)) << round;
        const auto series = drawdown_series(curve, timestamps, initial);
        ASSERT_EQ(m.drawdown_series.size(), series.size());
        for (std::size_t k = 0; k < series.size(); ++k) {
            EXPECT_EQ(m.drawdown_series[k].timestamp, series[k].timestamp);
            EXPECT_EQ(m.drawdown_series[k].drawdown, series[k].drawdown);
        }
        std::vector<std::string> texts;
        expect_days(m.daily_returns, reference_days(curve, timestamps, initial, texts));
        expect_days(daily_returns(curve, timestamps, initial), reference_days(curve, timestamps, initial, texts));
    }
}

TEST(Metrics, CalculateMetricsCombinesTheParts) {
    const auto trades = trades_with({10, -4, 0, 6}, {1, 2, 3, 6});
    const std::vector<double> curve{100, 110, 99, 120};
    const std::vector<std::int64_t> timestamps{0, 86400, 2 * 86400};
    const PerformanceMetrics m = calculate_metrics(trades, curve, timestamps, 100);
    EXPECT_EQ(m.metrics.size(), 2u);
    EXPECT_DOUBLE_EQ(m.metrics.at("max_drawdown"), (110.0 - 99.0) / 110.0);
    EXPECT_DOUBLE_EQ(m.metrics.at("sharpe_ratio"), 3.0 / std::sqrt(3.5));
    EXPECT_EQ(m.trade_analysis.at("avg_win"), 8.0);
    EXPECT_EQ(m.trade_analysis.at("avg_loss"), -4.0);
    EXPECT_EQ(m.drawdown_series.size(), 3u);
    expect_days(m.daily_returns,
                {{"1970-01-01", 0.1}, {"1970-01-02", (99.0 - 110.0) / 110.0}, {"1970-01-03", (120.0 - 99.0) / 99.0}});

    const PerformanceMetrics empty = calculate_metrics({}, std::vector<double>{100000}, {}, 100000);
    EXPECT_EQ(empty.metrics.at("max_drawdown"), 0.0);
    EXPECT_EQ(empty.metrics.at("sharpe_ratio"), 0.0);
    EXPECT_TRUE(empty.trade_analysis.empty());
    EXPECT_TRUE(empty.drawdown_series.empty());
    EXPECT_TRUE(empty.daily_returns.empty());
}

}  // namespace
}  // namespace vyr

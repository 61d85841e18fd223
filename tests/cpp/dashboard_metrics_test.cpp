#include "dashboard/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace vyr::dashboard {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t day = 86400;

double rounded(double v, double scale) { return std::round(v) / scale; }

// Points `step` seconds apart from t = 0; each return measured against the previous equity.
std::vector<EquityPoint> curve_of(std::vector<double> equities, std::int64_t step = day) {
    std::vector<EquityPoint> curve;
    for (std::size_t i = 0; i < equities.size(); ++i) {
        const double prev = i == 0 ? equities[0] : equities[i - 1];
        curve.push_back(EquityPoint{static_cast<std::int64_t>(i) * step, equities[i], (equities[i] - prev) / prev, 0});
    }
    return curve;
}

// Points one day apart carrying the given returns (the first point's return is left out).
std::vector<EquityPoint> curve_with_returns(const std::vector<double>& returns) {
    std::vector<EquityPoint> curve{EquityPoint{0, 100.0, 0.0, 0.0}};
    for (std::size_t i = 0; i < returns.size(); ++i) {
        curve.push_back(EquityPoint{static_cast<std::int64_t>(i + 1) * day, 100.0, returns[i], 0.0});
    }
    return curve;
}

std::vector<TradeResult> trades_with_pnls(const std::vector<double>& pnls) {
    std::vector<TradeResult> trades(pnls.size());
    for (std::size_t i = 0; i < pnls.size(); ++i) trades[i].pnl = pnls[i];
    return trades;
}

TEST(DashboardTradeStatistics, MixedTrades) {
    const std::vector<double> pnls{5, -2, 0, -3, 4};
    std::vector<TradeResult> trades = trades_with_pnls(pnls);
    const std::int64_t durations[] = {60, 120, 180, 240, 300};
    for (std::size_t i = 0; i < trades.size(); ++i) {
        trades[i].entry_time = 1000 * static_cast<std::int64_t>(i);
        trades[i].exit_time = trades[i].entry_time + durations[i];
    }
    const TradeStatistics s = calculate_trade_statistics(trades, 60);

    EXPECT_EQ(s.total_trades, 5);
    EXPECT_EQ(s.winning_trades, 2);
    EXPECT_EQ(s.losing_trades, 2);
    EXPECT_EQ(s.win_rate, 2.0 / 5.0 * 100);
    EXPECT_EQ(s.avg_win, (5.0 + 4.0) / 2);
    EXPECT_EQ(s.avg_loss, (-2.0 - 3.0) / 2);
    EXPECT_EQ(s.avg_trade, (5.0 - 2.0 + 0.0 - 3.0 + 4.0) / 5);
    EXPECT_EQ(s.largest_win, 5.0);
    EXPECT_EQ(s.largest_loss, -3.0);
    EXPECT_EQ(s.max_consecutive_wins, 1);
    EXPECT_EQ(s.max_consecutive_losses, 2);  // the 0 does not break the streak
    EXPECT_EQ(s.avg_trade_duration, (60.0 + 120 + 180 + 240 + 300) / 5);
    EXPECT_EQ(s.avg_bars_in_trade, s.avg_trade_duration / 60);
    // loss share 0.6, win share 0.4, evaluated in this order
    EXPECT_EQ(s.expectancy, -2.5 * ((100 - 40.0) / 100) + 4.5 * (40.0 / 100));
    EXPECT_EQ(s.expectancy, 0.30000000000000004);
}

// Kelly fraction p − q / R with R = avg_win / |avg_loss|; 0 without a winner or without a loser.
TEST(DashboardTradeStatistics, KellyDividesByTheWinLossRatio) {
    const struct {
        std::vector<double> pnls;
        double kelly;
    } cases[] = {
        {{5, -2, 0, -3, 4}, 0.4 - 0.6 / (4.5 / 2.5)},  // 0.0667; p − q × R would give −0.68
        {{3, 3, 3, -1, -2}, 0.6 - 0.4 / (3.0 / 1.5)},  // 0.4; p − q × R would give −0.2
        {{2, -2}, 0.0},                                // even odds at R = 1
        {{1, -3}, 0.5 - 0.5 / (1.0 / 3.0)},            // −1: a losing bet
        {{1, 2, 3}, 0.0},
        {{-1, -2}, 0.0},  // no winner: R = 0 would make it −infinity
        {{0, 0}, 0.0},
    };
    for (const auto& c : cases) {
        const TradeStatistics s = calculate_trade_statistics(trades_with_pnls(c.pnls), 1);
        EXPECT_DOUBLE_EQ(s.kelly_criterion, c.kelly) << c.pnls.size() << " trades from " << c.pnls[0];
    }
    EXPECT_NEAR(calculate_trade_statistics(trades_with_pnls({5, -2, 0, -3, 4}), 1).kelly_criterion, 0.0667, 5e-5);
}

TEST(DashboardTradeStatistics, EdgeCases) {
    EXPECT_EQ(calculate_trade_statistics({}, 60).total_trades, 0);
    const TradeStatistics none = calculate_trade_statistics({}, 60);
    EXPECT_EQ(none.win_rate, 0.0);
    EXPECT_EQ(none.avg_trade, 0.0);
    EXPECT_EQ(none.expectancy, 0.0);

    // Only winners: no loss, so no Kelly fraction; streak over all of them.
    const TradeStatistics winners = calculate_trade_statistics(trades_with_pnls({1, 2, 3}), 1);
    EXPECT_EQ(winners.max_consecutive_wins, 3);
    EXPECT_EQ(winners.avg_loss, 0.0);
    EXPECT_EQ(winners.largest_loss, 0.0);
    EXPECT_EQ(winners.kelly_criterion, 0.0);
    EXPECT_EQ(winners.win_rate, 100.0);

    // NaN pnl counts as neither and keeps the streaks; it still enters the sum.
    const TradeStatistics with_nan = calculate_trade_statistics(trades_with_pnls({-1, nan, -1, 2}), 1);
    EXPECT_EQ(with_nan.winning_trades, 1);
    EXPECT_EQ(with_nan.losing_trades, 2);
    EXPECT_EQ(with_nan.max_consecutive_losses, 2);
    EXPECT_TRUE(std::isnan(with_nan.avg_trade));

    // Durations across the whole 64-bit range do not overflow.
    std::vector<TradeResult> extreme(1);
    extreme[0].entry_time = std::numeric_limits<std::int64_t>::min();
    extreme[0].exit_time = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(calculate_trade_statistics(extreme, 1).avg_trade_duration, std::ldexp(1.0, 64));
}

TEST(DashboardMetrics, AuxiliaryLists) {
    const auto trades = trades_with_pnls({5, -2, 0, nan, -3, 4});
    EXPECT_EQ(collect_winning_pnls(trades), (std::vector<double>{5, 4}));
    EXPECT_EQ(collect_losing_pnls(trades), (std::vector<double>{-2, -3}));
    EXPECT_EQ(collect_positive_equities(curve_of({3, 0, -1, 2})), (std::vector<double>{3, 2}));
}

TEST(DashboardMetrics, UlcerIndexOverPointsBelowThePeak) {
    EXPECT_EQ(compute_ulcer_index({}), 0.0);
    EXPECT_EQ(compute_ulcer_index(curve_of({100, 110, 120})), 0.0);
    // Percent drawdowns −10 and −5; the peak point and the new high do not enter the mean.
    const double p1 = (90.0 - 100.0) / 100.0 * 100.0;
    const double p2 = (95.0 - 100.0) / 100.0 * 100.0;
    EXPECT_EQ(compute_ulcer_index(curve_of({100, 90, 95, 110})), std::sqrt((p1 * p1 + p2 * p2) / 2));
    // No drawdown is measured while the peak is not positive.
    EXPECT_EQ(compute_ulcer_index(curve_of({0, -5, -10})), 0.0);
}

TEST(DashboardMetrics, EmptyCurve) {
    const auto trades = trades_with_pnls({9, -5});
    const PerformanceMetrics m = calculate_performance_metrics({}, trades, 2, 12.345, 60);
    EXPECT_EQ(m.total_return, 0.0);
    EXPECT_EQ(m.annual_return, 0.0);
    EXPECT_EQ(m.max_drawdown, 0.0);
    EXPECT_EQ(m.sharpe_ratio, 0.0);
    EXPECT_EQ(m.treynor_ratio, 0.0);
    EXPECT_EQ(m.jensen_alpha, 0.0);
    EXPECT_EQ(m.profit_factor, rounded(9.0 / 5.0 * 100, 100));
    EXPECT_EQ(m.total_commission, rounded(12.345 * 100, 100));
    EXPECT_EQ(m.avg_commission_per_trade, rounded(12.345 / 2 * 100, 100));
    EXPECT_EQ(m.commission_pct_of_capital, rounded(12.345 / 1.0 * 100 * 100, 100));  // E0' = 1
    EXPECT_EQ(m.commission_impact_on_returns, 0.0);
}

TEST(DashboardMetrics, DrawdownFigures) {
    // 100, 90, 95, 110 one day apart: M = −0.10, open from day 1 to day 3.
    const auto curve = curve_of({100, 90, 95, 110});
    const PerformanceMetrics m = calculate_performance_metrics(curve, {}, 0, 0.0, day);
    EXPECT_EQ(m.max_drawdown, rounded(0.1 * 100 * 100, 100));
    EXPECT_EQ(m.max_drawdown, 10.0);
    EXPECT_EQ(m.max_drawdown_duration_days, 2.0);
    EXPECT_EQ(m.ulcer_index, rounded(compute_ulcer_index(curve) * 100, 100));
    EXPECT_EQ(m.ulcer_index, 7.91);
    EXPECT_EQ(m.sterling_ratio, 0.0);  // −0.10 is not below −0.10

    const double total = 110.0 / 100.0 - 1;
    const double annual = std::pow(1 + total, 365.0 / 3.0) - 1;
    EXPECT_EQ(m.total_return, rounded(total * 100 * 100, 100));
    EXPECT_EQ(m.total_return_percent, m.total_return);
    EXPECT_EQ(m.annual_return, rounded(annual * 100 * 100, 100));
    EXPECT_EQ(m.calmar_ratio, rounded(annual / 0.1 * 100, 100));
    EXPECT_EQ(m.recovery_factor, rounded(total / 0.1 * 100, 100));
    EXPECT_EQ(m.treynor_ratio, rounded((annual - 0.02) * 100, 100));
    EXPECT_EQ(m.jensen_alpha, rounded((annual - 0.08) * 10000, 10000));
    // Burke: squared drawdowns of the two points below the peak.
    const double h = 0.1 * 0.1 + 0.05 * 0.05;
    EXPECT_EQ(m.burke_ratio, rounded(annual / std::sqrt(h) * 100, 100));

    // A drawdown still open at the end counts to the last point; an equal equity neither
    // opens nor closes one.
    const auto open_end = curve_of({100, 100, 80, 90, 95});
    EXPECT_EQ(calculate_performance_metrics(open_end, {}, 0, 0.0, day).max_drawdown_duration_days, 2.0);
    // The longest of two drawdowns wins.
    const auto two = curve_of({100, 90, 101, 95, 94, 93, 102});
    EXPECT_EQ(calculate_performance_metrics(two, {}, 0, 0.0, day).max_drawdown_duration_days, 3.0);
}

TEST(DashboardMetrics, SterlingCountsEveryDeepPoint) {
    const auto curve = curve_of({100, 80, 85, 120, 119});
    const PerformanceMetrics m = calculate_performance_metrics(curve, {}, 0, 0.0, day);
    const double total = 119.0 / 100.0 - 1;
    const double annual = std::pow(1 + total, 365.0 / 4.0) - 1;
    const double dd1 = (80.0 - 100.0) / 100.0;
    const double dd2 = (85.0 - 100.0) / 100.0;
    const double dd3 = (119.0 - 120.0) / 120.0;  // not below −10 %
    EXPECT_EQ(m.sterling_ratio, rounded(annual / ((std::fabs(dd1) + std::fabs(dd2)) / 2) * 100, 100));
    EXPECT_EQ(m.burke_ratio, rounded(annual / std::sqrt(dd1 * dd1 + dd2 * dd2 + dd3 * dd3) * 100, 100));
}

// Two-pass figures of the return series, computed apart from the implementation.
struct Reference {
    double p, f, mean_x, sd_r, sd_x, downside;
};

Reference reference(const std::vector<double>& r, double periods) {
    Reference ref{};
    ref.p = periods;
    ref.f = std::pow(1.02, 1.0 / periods) - 1;
    const double n = static_cast<double>(r.size());
    double mean_r = std::accumulate(r.begin(), r.end(), 0.0) / n;
    ref.mean_x = mean_r - ref.f;
    double ss = 0;
    double down = 0;
    for (double v : r) {
        ss += (v - mean_r) * (v - mean_r);
        const double x = v - ref.f;
        if (x < 0) down += x * x;
    }
    ref.sd_r = r.size() > 1 ? std::sqrt(ss / (n - 1)) : 0.0;
    ref.sd_x = ref.sd_r;
    ref.downside = std::sqrt(down / n);
    return ref;
}

TEST(DashboardMetrics, ReturnSeriesFigures) {
    const std::vector<double> returns{0.01, -0.02, 0.015, 0.003, -0.007, 0.012};
    const PerformanceMetrics m = calculate_performance_metrics(curve_with_returns(returns), {}, 0, 0.0, day);
    const Reference ref = reference(returns, 365.0);  // daily bars: P = 365
    const double root_p = std::sqrt(ref.p);
    EXPECT_DOUBLE_EQ(m.sharpe_ratio, rounded(ref.mean_x / ref.sd_r * root_p * 100, 100));
    EXPECT_DOUBLE_EQ(m.information_ratio, m.sharpe_ratio);
    EXPECT_DOUBLE_EQ(m.sortino_ratio, rounded(ref.mean_x / ref.downside * root_p * 100, 100));
    EXPECT_NEAR(m.volatility, ref.sd_r * root_p, 1e-6);
    EXPECT_NEAR(m.tracking_error, m.volatility, 1e-4);
    EXPECT_NEAR(m.downside_volatility, ref.downside * root_p, 1e-6);

    double gains = 0;
    double losses = 0;
    for (double r : returns) {
        if (r > ref.f) gains += r - ref.f;
        if (r < ref.f) losses += ref.f - r;
    }
    EXPECT_DOUBLE_EQ(m.omega_ratio, rounded(gains / losses * 100, 100));

    // Six returns: k = ⌈0.3⌉ = 1, the smallest return.
    EXPECT_EQ(m.var_95, rounded(-0.02 * -10000, 10000));
    EXPECT_EQ(m.cvar_95, m.var_95);
}

TEST(DashboardMetrics, PeriodsPerYearFollowTheBarInterval) {
    const std::vector<double> returns{0.001, -0.002, 0.0015, 0.0004};
    const auto curve = curve_with_returns(returns);
    for (const std::int64_t interval : {std::int64_t{60}, std::int64_t{3600}, std::int64_t{7 * day}}) {
        const PerformanceMetrics m = calculate_performance_metrics(curve, {}, 0, 0.0, interval);
        const double periods = 86400.0 / static_cast<double>(interval) * 365;
        const Reference ref = reference(returns, std::max(periods, 1.0));
        EXPECT_NEAR(m.volatility, ref.sd_r * std::sqrt(periods), 1e-6) << interval;
        EXPECT_DOUBLE_EQ(m.sharpe_ratio, rounded(ref.mean_x / ref.sd_r * std::sqrt(periods) * 100, 100)) << interval;
    }
}

TEST(DashboardMetrics, TwoPointCurve) {
    // One return below the risk-free rate: no spread, a downside of that one value.
    const PerformanceMetrics m = calculate_performance_metrics(curve_of({100, 99}), {}, 0, 0.0, day);
    EXPECT_EQ(m.sharpe_ratio, 0.0);
    EXPECT_EQ(m.information_ratio, 0.0);
    EXPECT_EQ(m.volatility, 0.0);
    EXPECT_EQ(m.tracking_error, 0.0);
    EXPECT_EQ(m.sortino_ratio, rounded(-std::sqrt(365.0) * 100, 100));

    // A gain below the risk-free rate per day (about 5.4e-5) is still a downside.
    const PerformanceMetrics small = calculate_performance_metrics(curve_with_returns({0.00001}), {}, 0, 0.0, day);
    EXPECT_EQ(small.sortino_ratio, rounded(-std::sqrt(365.0) * 100, 100));

    const PerformanceMetrics up = calculate_performance_metrics(curve_of({100, 101}), {}, 0, 0.0, day);
    EXPECT_EQ(up.sortino_ratio, 0.0);
    EXPECT_EQ(up.omega_ratio, 0.0);  // no loss against the risk-free rate

    // One point: the series figures are 0, treynor and jensen included.
    const PerformanceMetrics one = calculate_performance_metrics(curve_of({100}), {}, 0, 0.0, day);
    EXPECT_EQ(one.treynor_ratio, 0.0);
    EXPECT_EQ(one.jensen_alpha, 0.0);
    EXPECT_EQ(one.kestner_ratio, 0.0);
    EXPECT_EQ(one.var_95, 0.0);
}

TEST(DashboardMetrics, ValueAtRiskQuantile) {
    for (const std::size_t n : {std::size_t{40}, std::size_t{41}}) {
        std::vector<double> returns(n);
        for (std::size_t i = 0; i < n; ++i) returns[i] = 0.001 * static_cast<double>((i * 17) % n) - 0.01;
        const PerformanceMetrics m = calculate_performance_metrics(curve_with_returns(returns), {}, 0, 0.0, day);
        std::vector<double> sorted = returns;
        std::ranges::sort(sorted);
        const std::size_t k = (n + 19) / 20;  // ⌈n / 20⌉: 2 for 40, 3 for 41
        const double tail = std::accumulate(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), 0.0) /
                            static_cast<double>(k);
        EXPECT_EQ(m.var_95, rounded(sorted[k - 1] * -10000, 10000)) << n;
        EXPECT_EQ(m.cvar_95, rounded(tail * -10000, 10000)) << n;
    }
    // A quantile that is a gain gives a negative value.
    const PerformanceMetrics gains = calculate_performance_metrics(curve_with_returns({0.01, 0.02}), {}, 0, 0, day);
    EXPECT_EQ(gains.var_95, rounded(0.01 * -10000, 10000));
}

TEST(DashboardMetrics, NanReturnsSortLast) {
    std::vector<double> returns(41);
    for (std::size_t i = 0; i < returns.size(); ++i) returns[i] = 0.001 * static_cast<double>(i);
    returns[3] = nan;
    returns[20] = nan;
    const PerformanceMetrics m = calculate_performance_metrics(curve_with_returns(returns), {}, 0, 0.0, day);
    // k = 3 over the numbers 0, 0.001, 0.002, 0.004, ...
    EXPECT_EQ(m.var_95, rounded(0.002 * -10000, 10000));
    EXPECT_EQ(m.cvar_95, rounded((0.0 + 0.001 + 0.002) / 3 * -10000, 10000));
}

TEST(DashboardMetrics, ModifiedSharpeUsesCornishFisher) {
    const std::vector<double> r{0.01, -0.03, 0.02, 0.004, -0.001, 0.05, -0.02};
    const PerformanceMetrics m = calculate_performance_metrics(curve_with_returns(r), {}, 0, 0.0, day);
    const double n = static_cast<double>(r.size());
    const double mean = std::accumulate(r.begin(), r.end(), 0.0) / n;
    double m2 = 0, m3 = 0, m4 = 0;
    for (double v : r) {
        m2 += std::pow(v - mean, 2) / n;
        m3 += std::pow(v - mean, 3) / n;
        m4 += std::pow(v - mean, 4) / n;
    }
    const double skew = m3 / std::pow(m2, 1.5);
    const double kurt = m4 / (m2 * m2) - 3;
    const double z = 1.645;
    const double z_cf = z + (skew / 6) * (z * z - 1) - (kurt / 24) * (3 * z - z * z * z);
    const double mvar = std::sqrt(m2) * std::fabs(z_cf);
    const Reference ref = reference(r, 365.0);
    EXPECT_NEAR(m.modified_sharpe_ratio, ref.mean_x / mvar * std::sqrt(365.0), 0.005 + 1e-9);
}

TEST(DashboardMetrics, KestnerSlopeOverLogEquity) {
    const std::vector<double> equities{100, 103, 101, 0, 106, 110, 108, 115};
    const PerformanceMetrics m = calculate_performance_metrics(curve_of(equities), {}, 0, 0.0, day);
    // Regression of ln(equity) on positions 0..m−1 of the positive equities.
    std::vector<double> y;
    for (double e : equities) {
        if (e > 0) y.push_back(std::log(e));
    }
    const double cnt = static_cast<double>(y.size());
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += y[i];
        sxy += x * y[i];
        sxx += x * x;
    }
    const double b = (cnt * sxy - sx * sy) / (cnt * sxx - sx * sx);
    const double a = (sy - b * sx) / cnt;
    double sse = 0;
    for (std::size_t i = 0; i < y.size(); ++i) sse += std::pow(y[i] - (a + b * static_cast<double>(i)), 2);
    const double expected = std::sqrt(cnt - 2) * b / std::sqrt(sse / (cnt - 2));
    EXPECT_NEAR(m.kestner_ratio, expected, 0.005 + 1e-9);

    // Fewer than three positive equities, or a perfect fit: 0.
    EXPECT_EQ(calculate_performance_metrics(curve_of({100, 0, 120}), {}, 0, 0.0, day).kestner_ratio, 0.0);
    EXPECT_EQ(calculate_performance_metrics(curve_of({100, 100, 100}), {}, 0, 0.0, day).kestner_ratio, 0.0);
}

TEST(DashboardMetrics, CommissionFigures) {
    const auto curve = curve_of({200, 210});
    const double total = 210.0 / 200.0 - 1;
    const PerformanceMetrics m = calculate_performance_metrics(curve, {}, 4, 3.0, day);
    EXPECT_EQ(m.total_commission, 3.0);
    EXPECT_EQ(m.commission_pct_of_capital, rounded(3.0 / 200 * 100 * 100, 100));
    EXPECT_EQ(m.avg_commission_per_trade, rounded(3.0 / 4 * 100, 100));
    EXPECT_EQ(m.commission_impact_on_returns, rounded(3.0 / std::fabs(total * 200) * 100 * 100, 100));

    // No trades counted in the result: no average, whatever the trade list holds.
    const auto trades = trades_with_pnls({1, 2});
    EXPECT_EQ(calculate_performance_metrics(curve, trades, 0, 3.0, day).avg_commission_per_trade, 0.0);
    // A total return of 0: no impact figure.
    EXPECT_EQ(calculate_performance_metrics(curve_of({200, 200}), {}, 1, 3.0, day).commission_impact_on_returns, 0.0);
    // A starting equity of 0: no share of capital.
    EXPECT_EQ(calculate_performance_metrics(curve_of({0, 5}), {}, 1, 3.0, day).commission_pct_of_capital, 0.0);
}

TEST(DashboardMetrics, GuardedDivisions) {
    // Start at 0 or below: no total return, no drawdown.
    const PerformanceMetrics zero = calculate_performance_metrics(curve_of({0, 10, 5}), {}, 0, 0.0, day);
    EXPECT_EQ(zero.total_return, 0.0);
    EXPECT_EQ(zero.calmar_ratio, 0.0);
    EXPECT_EQ(zero.recovery_factor, 0.0);

    // Only winning trades: no profit factor.
    EXPECT_EQ(calculate_performance_metrics({}, trades_with_pnls({1, 2}), 2, 0.0, day).profit_factor, 0.0);

    // A total loss beyond −100 % over a fraction of a year: a NaN annual return flows on.
    const PerformanceMetrics neg = calculate_performance_metrics(curve_of({100, -50}, 3 * day), {}, 0, 0.0, day);
    EXPECT_TRUE(std::isnan(neg.annual_return));
    EXPECT_TRUE(std::isnan(neg.calmar_ratio));

    // Timestamps at the ends of the 64-bit range do not overflow.
    std::vector<EquityPoint> wide{EquityPoint{std::numeric_limits<std::int64_t>::min(), 100, 0, 0},
                                  EquityPoint{std::numeric_limits<std::int64_t>::min() + 1, 50, -0.5, 0},
                                  EquityPoint{std::numeric_limits<std::int64_t>::max(), 60, 0.2, 0}};
    const PerformanceMetrics w = calculate_performance_metrics(wide, {}, 0, 0.0, 1);
    EXPECT_EQ(w.max_drawdown_duration_days, rounded(std::ldexp(1.0, 64) / 86400 * 10, 10));
    EXPECT_TRUE(std::isfinite(w.annual_return));
}

}  // namespace
}  // namespace vyr::dashboard

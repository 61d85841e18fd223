/*
 * Tests the dashboard self-check, which turns a DashboardResult into a list of warning strings and
 * can print them. Each case starts from a fresh, consistent result, applies one change and
 * compares the whole warning list, so both the message text and the order are fixed. The order
 * follows the checks (empty and mismatched curves, the equity scan, max_drawdown, risk figures,
 * ratios, commission, drawdown curve), not the order in which fields were changed or faults were
 * met. check_dashboard_metrics is tested only for what it writes to standard output.
 */
#include "dashboard/self_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vyr::dashboard {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A consistent dashboard: flat equity at 100 over three points, drawdowns 0, metrics 0.
DashboardResult clean_result() {
    DashboardResult r;
    // Timestamps rising by one from 1 and equal equities give sorted, unique points and a 0 %
    // curve return, so none of the curve checks fire.
    for (std::int64_t t = 1; t <= 3; ++t) {
        r.equity_curve.push_back(EquityPoint{t, 100.0, 0.0, 0.0});
        r.drawdown_curve.push_back(DrawdownPoint{t, 0.0, 0.0, 100.0, 100.0});
    }
    return r;
}

// Replaces both curves point for point, keeping their lengths equal and drawdown_pct at 0, so only
// the timestamp and equity checks react; the metrics are left as they were.
void set_equity(DashboardResult& r, std::vector<std::int64_t> timestamps, std::vector<double> equities) {
    r.equity_curve.clear();
    r.drawdown_curve.clear();
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        r.equity_curve.push_back(EquityPoint{timestamps[i], equities[i], 0.0, 0.0});
        r.drawdown_curve.push_back(DrawdownPoint{timestamps[i], 0.0, 0.0, 0.0, equities[i]});
    }
}

using Warnings = std::vector<std::string>;

TEST(DashboardSelfCheck, WarningsInCheckOrder) {
    struct Case {
        const char* name;
        std::function<void(DashboardResult&)> change;
        Warnings expected;
    };
    // Each case gives the full expected warning list in order; an empty list means the change must
    // pass.
    const Case cases[] = {
        {"clean", [](DashboardResult&) {}, {}},
        {"empty curves", [](DashboardResult& r) { r = DashboardResult{}; }, {"equity_curve is empty"}},
        {"length mismatch", [](DashboardResult& r) { r.drawdown_curve.pop_back(); },
         {"drawdown_curve len 2 != equity_curve len 3"}},
        {"unsorted then duplicate", [](DashboardResult& r) { set_equity(r, {3, 1, 2, 2}, {100, 100, 100, 100}); },
         {"equity_curve timestamps are not sorted", "equity_curve has duplicate timestamps"}},
        {"first equity NaN stops before timestamps",
         [](DashboardResult& r) { set_equity(r, {3, 1, 1}, {nan, 100, 100}); },
         {"equity_curve has non-finite equity"}},
        {"scan stops at the non-finite equity",
         [](DashboardResult& r) { set_equity(r, {1, 1, 2, 0}, {100, 100, nan, 100}); },
         {"equity_curve has non-finite equity", "equity_curve has duplicate timestamps"}},
        {"infinite equity", [](DashboardResult& r) { r.equity_curve[1].equity = -inf; },
         {"equity_curve has non-finite equity"}},
        {"max_drawdown too large", [](DashboardResult& r) { r.performance_metrics.max_drawdown = 1500; },
         {"max_drawdown looks too large (expected percent): 1500"}},
        {"max_drawdown 1000 accepted", [](DashboardResult& r) { r.performance_metrics.max_drawdown = 1000; }, {}},
        {"max_drawdown negative", [](DashboardResult& r) { r.performance_metrics.max_drawdown = -1; },
         {"max_drawdown is invalid: -1"}},
        {"max_drawdown NaN", [](DashboardResult& r) { r.performance_metrics.max_drawdown = nan; },
         {"max_drawdown is invalid: NaN"}},
        {"negative zero is valid", [](DashboardResult& r) { r.performance_metrics.volatility = -0.0; }, {}},
        {"risk figures in order",
         [](DashboardResult& r) {
             // Fields are set in reverse of the check order, yet volatility is expected first, so
             // the output follows the checks. The value -0.0123 shows that a negative var_95 is
             // flagged, and inf is printed as "inf".
             auto& m = r.performance_metrics;
             m.cvar_95 = inf;
             m.var_95 = -0.0123;
             m.downside_volatility = nan;
             m.volatility = -2.5;
         },
         {"volatility is invalid: -2.5", "downside_volatility is invalid: NaN", "var_95 is invalid: -0.0123",
          "cvar_95 is invalid: inf"}},
        {"ratios: non-finite only, negatives accepted",
         [](DashboardResult& r) {
             // A negative Sharpe passes, because ratios are flagged only when non-finite; -inf
             // keeps its sign in the message.
             auto& m = r.performance_metrics;
             m.sharpe_ratio = -3;
             m.kestner_ratio = nan;
             m.omega_ratio = -inf;
             m.sortino_ratio = inf;
         },
         {"sortino_ratio is non-finite: inf", "omega_ratio is non-finite: -inf", "kestner_ratio is non-finite: NaN"}},
        {"every ratio by name",
         [](DashboardResult& r) {
             auto& m = r.performance_metrics;
             // Setting all ten ratios to NaN fixes the name and the position of each one in the
             // warning list.
             for (double* f : {&m.sharpe_ratio, &m.sortino_ratio, &m.calmar_ratio, &m.information_ratio,
                               &m.treynor_ratio, &m.modified_sharpe_ratio, &m.sterling_ratio, &m.burke_ratio,
                               &m.omega_ratio, &m.kestner_ratio}) {
                 *f = nan;
             }
         },
         {"sharpe_ratio is non-finite: NaN", "sortino_ratio is non-finite: NaN", "calmar_ratio is non-finite: NaN",
          "information_ratio is non-finite: NaN", "treynor_ratio is non-finite: NaN",
          "modified_sharpe_ratio is non-finite: NaN", "sterling_ratio is non-finite: NaN",
          "burke_ratio is non-finite: NaN", "omega_ratio is non-finite: NaN", "kestner_ratio is non-finite: NaN"}},
        {"commission figures",
         [](DashboardResult& r) {
             // A negative total is invalid, while the share of capital is only checked for being
             // finite, as the next case shows with -1.
             r.performance_metrics.total_commission = -0.25;
             r.performance_metrics.commission_pct_of_capital = inf;
         },
         {"total_commission is invalid: -0.25", "commission_pct_of_capital is non-finite: inf"}},
        {"negative commission share is accepted",
         [](DashboardResult& r) { r.performance_metrics.commission_pct_of_capital = -1; }, {}},
        {"total return mismatch",
         [](DashboardResult& r) {
             // 112.5 against a first equity of 100 is a 12.50 % curve return; against 11.75 the
             // gap of 0.75 points is above the 0.5 allowed.
             r.equity_curve.back().equity = 112.5;
             r.performance_metrics.total_return_percent = 11.75;
         },
         {"total_return_percent mismatch: curve 12.50% vs metrics 11.75% (Δ=0.75pp)"}},
        {"negative numbers with two decimals",
         [](DashboardResult& r) {
             // 99.6 gives -0.40 %, printed with its sign and two decimals; the gap to 0.25 is 0.65
             // points.
             r.equity_curve.back().equity = 99.6;
             r.performance_metrics.total_return_percent = 0.25;
         },
         {"total_return_percent mismatch: curve -0.40% vs metrics 0.25% (Δ=0.65pp)"}},
        {"gap of exactly 0.5",
         [](DashboardResult& r) {
             r.equity_curve.back().equity = 150;  // curve return exactly 50
             // A gap of exactly 0.5 passes, so only a larger gap warns.
             r.performance_metrics.total_return_percent = 49.5;
         },
         {}},
        {"no return test without a positive first equity",
         [](DashboardResult& r) {
             // With a first equity of 0 no curve return is formed, so even a 40-point gap is not
             // reported.
             r.equity_curve.front().equity = 0;
             r.performance_metrics.total_return_percent = 40;
         },
         {}},
        {"positive drawdowns give one warning",
         [](DashboardResult& r) {
             // Two bad points still yield one warning, so the drawdown scan reports only once.
             r.drawdown_curve[1].drawdown_pct = 2;
             r.drawdown_curve[2].drawdown_pct = 3;
         },
         {"drawdown_curve has positive drawdown_pct (expected <= 0)"}},
        {"a drawdown at the tolerance passes", [](DashboardResult& r) { r.drawdown_curve[1].drawdown_pct = 1e-9; },
         {}},
        {"first failing drawdown point decides",
         [](DashboardResult& r) {
             // NaN at the first changed point ends the scan there, so the positive 3 after it adds
             // no second warning.
             r.drawdown_curve[1].drawdown_pct = nan;
             r.drawdown_curve[2].drawdown_pct = 3;
         },
         {"drawdown_curve has non-finite drawdown_pct"}},
    };
    // A fresh result for each case keeps one change from leaking into the next.
    for (const Case& c : cases) {
        DashboardResult r = clean_result();
        c.change(r);
        EXPECT_EQ(dashboard_metric_warnings(r), c.expected) << c.name;
    }
}

TEST(DashboardSelfCheck, WarningsFollowTheCheckOrderAcrossChecks) {
    // Faults in several checks at once: the empty equity curve does not stop the later checks, and
    // the 5.0 in this point, as its warning shows, is a positive drawdown_pct.
    DashboardResult r;
    r.drawdown_curve.push_back(DrawdownPoint{1, 0.0, 5.0, 0.0, 0.0});
    r.performance_metrics.max_drawdown = -1;
    // A NaN total_commission counts as invalid, just as a negative one does.
    r.performance_metrics.total_commission = nan;
    const Warnings expected{"equity_curve is empty", "drawdown_curve len 1 != equity_curve len 0",
                            "max_drawdown is invalid: -1", "total_commission is invalid: NaN",
                            "drawdown_curve has positive drawdown_pct (expected <= 0)"};
    EXPECT_EQ(dashboard_metric_warnings(r), expected);
}

TEST(DashboardSelfCheck, PrintsTheReportOnlyWithWarnings) {
    // A clean result writes nothing at all, not even a header.
    testing::internal::CaptureStdout();
    check_dashboard_metrics(clean_result());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A default result adds the empty-curve warning to the max_drawdown one, hence the count of 2;
    // its two empty curves have equal lengths, so no mismatch is reported.
    DashboardResult r;
    r.performance_metrics.max_drawdown = 1500;
    testing::internal::CaptureStdout();
    check_dashboard_metrics(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "⚠️ Dashboard metrics self-check produced 2 warning(s):\n"
              "   - equity_curve is empty\n"
              "   - max_drawdown looks too large (expected percent): 1500\n");
}

}  // namespace
}  // namespace vyr::dashboard

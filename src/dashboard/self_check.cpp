/*
 * Runs a fixed set of plausibility checks over a finished DashboardResult and collects one text
 * per failed check. The checks cover curve lengths and ordering, signs and finiteness of the
 * metrics, agreement of total_return_percent with the equity curve, and the sign of the drawdown
 * curve. dashboard_metric_warnings gathers the texts in a fixed order and never stops early.
 * check_dashboard_metrics turns them into one report.
 */
#include "dashboard/self_check.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/console.hpp"
#include "common/number_text.hpp"

namespace vyr::dashboard {
namespace {

// True for NaN and for both infinities.
bool non_finite(double v) { return !std::isfinite(v); }
// -0 is not below zero, so it passes.
bool invalid(double v) { return non_finite(v) || v < 0.0; }

// name + text + the value as plain number text ("1500", "-0.0123", "NaN").
std::string named_number(std::string_view name, std::string_view text, double value) {
    std::string out(name);
    out += text;
    json::append_plain_number(out, value);
    return out;
}

void append_two_decimals(std::string& out, double value) {
    char buf[400];  // the largest double has 309 digits before the point
    const int n = std::snprintf(buf, sizeof buf, "%.2f", value);
    // A failed or truncated format appends nothing, so the warning loses the number rather than
    // gaining partial text.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.append(buf, static_cast<std::size_t>(n));
}

// Walks the curve once and stops at the first non-finite equity, so ordering problems after that
// point go unreported. For example, equities 1 then NaN, followed by out-of-order timestamps, give
// only the non-finite warning. Each kind of problem yields at most one warning.
void check_equity_points(const DashboardResult& result, std::vector<std::string>& warnings) {
    const auto& curve = result.equity_curve;
    if (curve.empty()) return;
    bool stopped = non_finite(curve[0].equity);
    bool unsorted = false;
    bool duplicate = false;
    for (std::size_t k = 1; k < curve.size() && !stopped; ++k) {
        if (curve[k].timestamp < curve[k - 1].timestamp) unsorted = true;
        if (curve[k].timestamp == curve[k - 1].timestamp) duplicate = true;
        stopped = non_finite(curve[k].equity);
    }
    if (stopped) warnings.emplace_back("equity_curve has non-finite equity");
    if (unsorted) warnings.emplace_back("equity_curve timestamps are not sorted");
    if (duplicate) warnings.emplace_back("equity_curve has duplicate timestamps");
}

void check_total_return(const DashboardResult& result, std::vector<std::string>& warnings) {
    const auto& curve = result.equity_curve;
    // Needs a first equity above zero to divide by; a first equity of zero, a negative value or
    // NaN skips the comparison.
    if (curve.empty() || !(curve.front().equity > 0.0)) return;
    const double reported = result.performance_metrics.total_return_percent;
    // curve return c = (last / first − 1) × 100; gap = |c − total_return_percent|
    const double c = (curve.back().equity / curve.front().equity - 1.0) * 100.0;
    const double gap = std::fabs(c - reported);
    // Written as a negation so that a NaN gap also returns quietly. Example: first 10000 and last
    // 11500 give 15.00, and a reported 14.20 leaves a gap of 0.80, which warns.
    if (!(gap > 0.5)) return;
    std::string w = "total_return_percent mismatch: curve ";
    append_two_decimals(w, c);
    w += "% vs metrics ";
    append_two_decimals(w, reported);
    w += "% (Δ=";
    append_two_decimals(w, gap);
    w += "pp)";
    warnings.push_back(std::move(w));
}

}  // namespace

std::vector<std::string> dashboard_metric_warnings(const DashboardResult& result) {
    std::vector<std::string> warnings;
    const auto& m = result.performance_metrics;

    // An empty curve also makes check_equity_points and check_total_return return at once.
    if (result.equity_curve.empty()) warnings.emplace_back("equity_curve is empty");
    // Two empty curves have equal lengths and raise no warning here.
    if (result.drawdown_curve.size() != result.equity_curve.size()) {
        std::string w = "drawdown_curve len ";
        w += std::to_string(result.drawdown_curve.size());
        w += " != equity_curve len ";
        w += std::to_string(result.equity_curve.size());
        warnings.push_back(std::move(w));
    }
    check_equity_points(result, warnings);

    if (invalid(m.max_drawdown)) {
        warnings.push_back(named_number("max_drawdown", " is invalid: ", m.max_drawdown));
    } else if (m.max_drawdown > 1000.0) {
        warnings.push_back(named_number("max_drawdown", " looks too large (expected percent): ", m.max_drawdown));
    }

    struct Field {
        std::string_view name;
        double value;
    };
    // These four must be finite and not negative.
    for (const Field& f : {Field{"volatility", m.volatility}, Field{"downside_volatility", m.downside_volatility},
                           Field{"var_95", m.var_95}, Field{"cvar_95", m.cvar_95}}) {
        if (invalid(f.value)) warnings.push_back(named_number(f.name, " is invalid: ", f.value));
    }
    // Ratios may be negative; only NaN and infinities warn.
    for (const Field& f : {Field{"sharpe_ratio", m.sharpe_ratio}, Field{"sortino_ratio", m.sortino_ratio},
                           Field{"calmar_ratio", m.calmar_ratio}, Field{"information_ratio", m.information_ratio},
                           Field{"treynor_ratio", m.treynor_ratio},
                           Field{"modified_sharpe_ratio", m.modified_sharpe_ratio},
                           Field{"sterling_ratio", m.sterling_ratio}, Field{"burke_ratio", m.burke_ratio},
                           Field{"omega_ratio", m.omega_ratio}, Field{"kestner_ratio", m.kestner_ratio}}) {
        if (non_finite(f.value)) warnings.push_back(named_number(f.name, " is non-finite: ", f.value));
    }

    if (invalid(m.total_commission)) {
        warnings.push_back(named_number("total_commission", " is invalid: ", m.total_commission));
    }
    if (const double pct = m.commission_pct_of_capital; non_finite(pct)) {
        warnings.push_back(named_number("commission_pct_of_capital", " is non-finite: ", pct));
    }
    check_total_return(result, warnings);

    // At most one drawdown warning: the loop stops at the first value that is non-finite or
    // positive.
    for (const auto& point : result.drawdown_curve) {
        if (non_finite(point.drawdown_pct)) {
            warnings.emplace_back("drawdown_curve has non-finite drawdown_pct");
            break;
        }
        // Allows values up to 1e-9 above zero, so rounding noise near zero does not warn.
        if (point.drawdown_pct > 1e-9) {
            warnings.emplace_back("drawdown_curve has positive drawdown_pct (expected <= 0)");
            break;
        }
    }
    return warnings;
}

void check_dashboard_metrics(const DashboardResult& result) {
    const std::vector<std::string> warnings = dashboard_metric_warnings(result);
    if (warnings.empty()) return;
    // The count heads the report, and each warning follows on its own indented line, all written
    // in one console::write call.
    std::string report = "⚠️ Dashboard metrics self-check produced ";
    report += std::to_string(warnings.size());
    report += " warning(s):\n";
    for (const auto& w : warnings) {
        report += "   - ";
        report += w;
        report += '\n';
    }
    console::write(report);
}

}  // namespace vyr::dashboard

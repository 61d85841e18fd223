#include "core/performance.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/civil_date.hpp"

namespace vyr {
namespace {

// Number of (timestamp k, equity k + 1) pairs.
std::size_t point_count(std::span<const double> equity_curve, std::span<const std::int64_t> equity_timestamps) {
    if (equity_curve.empty()) return 0;
    return std::min(equity_timestamps.size(), equity_curve.size() - 1);
}

// Fall below the running peak as a fraction of it; 0 while the peak is not positive.
double drawdown_from(double peak, double value) { return peak > 0.0 ? (peak - value) / peak : 0.0; }

}  // namespace

// max_drawdown = max over the curve of (peak − v) / peak, peak = running max from the initial capital.
double max_drawdown(std::span<const double> equity_curve, double initial_capital) {
    // While the peak stands, the deepest point is its lowest value, so one division per
    // peak gives the same maximum as one per point.
    double peak = initial_capital;
    double lowest = initial_capital;
    double max_dd = 0.0;
    for (const double v : equity_curve) {
        if (v > peak) {
            max_dd = std::max(max_dd, drawdown_from(peak, lowest));
            peak = v;
            lowest = v;
        } else if (v < lowest) {
            lowest = v;
        }
    }
    return std::max(max_dd, drawdown_from(peak, lowest));
}

// sharpe_ratio = mean(returns) / population std(returns); 0 without trades or spread.
double sharpe_ratio(std::span<const TradeResult> trades) {
    if (trades.empty()) return 0.0;
    const double n = static_cast<double>(trades.size());
    double sum = 0.0;
    for (const auto& t : trades) sum += t.returns;
    const double mean = sum / n;
    double squares = 0.0;
    for (const auto& t : trades) squares += (t.returns - mean) * (t.returns - mean);
    const double variance = squares / n;
    return variance > 0.0 ? mean / std::sqrt(variance) : 0.0;
}

// avg_win = Σ positive pnl / count of them; avg_loss = Σ negative pnl / count of them (0 if none).
MetricMap trade_analysis(std::span<const TradeResult> trades) {
    MetricMap analysis;
    if (trades.empty()) return analysis;
    double win_sum = 0.0;
    double loss_sum = 0.0;
    std::size_t wins = 0;
    std::size_t losses = 0;
    for (const auto& t : trades) {
        if (t.pnl > 0.0) {
            win_sum += t.pnl;
            ++wins;
        } else if (t.pnl < 0.0) {
            loss_sum += t.pnl;
            ++losses;
        }
    }
    analysis["avg_win"] = win_sum / static_cast<double>(std::max<std::size_t>(wins, 1));
    analysis["avg_loss"] = loss_sum / static_cast<double>(std::max<std::size_t>(losses, 1));
    return analysis;
}

// drawdown k = (peak − equity[k + 1]) / peak, peak = running max from the initial capital.
std::vector<BacktestDrawdownPoint> drawdown_series(std::span<const double> equity_curve,
                                                   std::span<const std::int64_t> equity_timestamps,
                                                   double initial_capital) {
    const std::size_t n = point_count(equity_curve, equity_timestamps);
    std::vector<BacktestDrawdownPoint> series;
    series.reserve(n);
    double peak = initial_capital;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = equity_curve[k + 1];
        if (v > peak) peak = v;
        series.push_back(BacktestDrawdownPoint{equity_timestamps[k], drawdown_from(peak, v)});
    }
    return series;
}

// return of a date = (last equity of the date − last equity of the previous date) / the latter,
// starting from the initial capital; 0 when the previous value is exactly 0.
std::vector<DailyReturn> daily_returns(std::span<const double> equity_curve,
                                       std::span<const std::int64_t> equity_timestamps, double initial_capital) {
    const std::size_t n = point_count(equity_curve, equity_timestamps);
    std::vector<DailyReturn> result;
    if (n == 0) return result;

    // Last equity value per day number, in order of first appearance. Bars of one day
    // usually follow each other, so the map is consulted only when the day changes.
    std::vector<std::pair<std::int64_t, double>> days;
    std::unordered_map<std::int64_t, std::size_t> slot_of_day;
    std::size_t slot = 0;
    std::int64_t current_day = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t day = civil::unix_day(equity_timestamps[k]);
        if (k == 0 || day != current_day) {
            const auto [it, inserted] = slot_of_day.try_emplace(day, days.size());
            if (inserted) days.emplace_back(day, 0.0);
            current_day = day;
            slot = it->second;
        }
        days[slot].second = equity_curve[k + 1];
    }

    // One text per distinct day; every day number has its own date, so texts are unique.
    result.reserve(days.size());
    for (const auto& [day, value] : days) {
        result.push_back(DailyReturn{civil::format_date(civil::civil_from_days(day)), value});
    }
    std::sort(result.begin(), result.end(),
              [](const DailyReturn& a, const DailyReturn& b) { return a.date < b.date; });

    double prev = initial_capital;
    for (auto& entry : result) {
        const double value = entry.return_pct;  // holds the day's last equity until here
        entry.return_pct = prev == 0.0 ? 0.0 : (value - prev) / prev;
        prev = value;
    }
    return result;
}

PerformanceMetrics calculate_metrics(std::span<const TradeResult> trades, std::span<const double> equity_curve,
                                     std::span<const std::int64_t> equity_timestamps, double initial_capital) {
    PerformanceMetrics out;
    out.metrics["max_drawdown"] = max_drawdown(equity_curve, initial_capital);
    out.metrics["sharpe_ratio"] = sharpe_ratio(trades);
    out.trade_analysis = trade_analysis(trades);
    out.drawdown_series = drawdown_series(equity_curve, equity_timestamps, initial_capital);
    out.daily_returns = daily_returns(equity_curve, equity_timestamps, initial_capital);
    return out;
}

}  // namespace vyr

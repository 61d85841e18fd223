#include "core/performance.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/civil_date.hpp"
#include "common/large_allocator.hpp"

namespace vyr {
namespace {

// Number of (timestamp k, equity k + 1) pairs.
std::size_t point_count(std::span<const double> equity_curve, std::span<const std::int64_t> equity_timestamps) {
    if (equity_curve.empty()) return 0;
    return std::min(equity_timestamps.size(), equity_curve.size() - 1);
}

// Fall below the running peak as a fraction of it; 0 while the peak is not positive.
double drawdown_from(double peak, double value) { return peak > 0.0 ? (peak - value) / peak : 0.0; }

// The last equity value of a run of consecutive points on one day.
struct DayValue {
    std::int64_t day;
    double value;
};

// The UTC day of the last timestamp met and the seconds it spans, so that a timestamp of
// the same day is known without a division.
struct DayWindow {
    std::int64_t day = 0;
    std::int64_t begin = 1;  // [begin, end): empty before the first day and for a day
    std::int64_t end = 0;    // whose seconds do not fit 64 bits

    bool holds(std::int64_t t) const { return t >= begin && t < end; }
    void move_to(std::int64_t t) {
        day = civil::unix_day(t);
        if (__builtin_mul_overflow(day, civil::seconds_per_day, &begin) ||
            __builtin_add_overflow(begin, civil::seconds_per_day, &end)) {
            begin = 1;
            end = 0;
        }
    }
};

// What one walk over the curve gathers: the deepest drawdown of the whole curve, and, for
// the (timestamp, equity) points, each point's drawdown and the runs of points per day.
struct CurveWalk {
    double max_drawdown = 0.0;
    LargeVector<BacktestDrawdownPoint> series;
    LargeVector<DayValue> days;
    bool days_increase = true;  // each run's day later than the one before

    // A timestamp outside the window's day: moves the window and, when the day changed
    // (or for the first point), opens a run of that day. Out of line: the walk's loop keeps
    // its running values in registers around this rare call.
    [[gnu::noinline]] void note_day(DayWindow& window, std::int64_t t, bool first) {
        const std::int64_t previous = window.day;
        window.move_to(t);
        if (first || window.day != previous) {
            days_increase = days_increase && (first || window.day > previous);
            days.push_back(DayValue{window.day, 0.0});
        }
    }
};

// push_back into a vector whose room was reserved beforehand: the loop then has no
// reallocation call, around which its running values would leave the registers.
template <class T>
void append_reserved(LargeVector<T>& out, const T& value) {
    if (out.size() == out.capacity()) __builtin_unreachable();
    out.push_back(value);
}

enum class Gather { MaxOnly, Series, Days, All };

// Series and max drawdown share the running peak: from the initial capital, over the
// points (equity elements 1...), while the maximum also takes in element 0 and elements
// past the last timestamp. Element 0 is the initial capital itself in every run; one
// above it would lift only the maximum's peak, so the maximum then has a walk of its own.
// With a copy given, the curve and the timestamps are copied into it on the way.
template <Gather What, bool Copy = false>
CurveWalk walk_curve(std::span<const double> curve, std::span<const std::int64_t> timestamps, double initial,
                     CurveCopy* copy = nullptr) {
    constexpr bool series = What == Gather::Series || What == Gather::All;
    constexpr bool days = What == Gather::Days || What == Gather::All;
    CurveWalk out;
    if constexpr (Copy) {
        copy->equity_curve = reserved_vector<double>(curve.size());
        copy->equity_curve_timestamps = reserved_vector<std::int64_t>(timestamps.size());
    }
    if (curve.empty()) {
        if constexpr (Copy) copy->equity_curve_timestamps.assign(timestamps.begin(), timestamps.end());
        return out;
    }
    const std::size_t n = What == Gather::MaxOnly ? 0 : point_count(curve, timestamps);
    const bool first_lifts_peak = curve[0] > initial;
    double peak = initial;
    double max_dd = 0.0;
    if (What == Gather::MaxOnly || !first_lifts_peak) {
        peak = std::max(peak, curve[0]);
        max_dd = std::max(max_dd, drawdown_from(peak, curve[0]));
    }
    if constexpr (Copy) copy->equity_curve.push_back(curve[0]);
    if constexpr (series) out.series = reserved_vector<BacktestDrawdownPoint>(n);
    DayWindow day;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = curve[k + 1];
        const std::int64_t t = timestamps[k];
        if constexpr (Copy) {
            append_reserved(copy->equity_curve, v);
            append_reserved(copy->equity_curve_timestamps, t);
        }
        if (v > peak) peak = v;
        const double dd = drawdown_from(peak, v);
        max_dd = std::max(max_dd, dd);
        if constexpr (series) append_reserved(out.series, BacktestDrawdownPoint{t, dd});
        if constexpr (days) {
            if (!day.holds(t)) [[unlikely]] {
                out.note_day(day, t, k == 0);
            }
            out.days.back().value = v;
        }
    }
    for (std::size_t i = n + 1; i < curve.size(); ++i) {
        if (curve[i] > peak) peak = curve[i];
        max_dd = std::max(max_dd, drawdown_from(peak, curve[i]));
        if constexpr (Copy) copy->equity_curve.push_back(curve[i]);
    }
    if constexpr (Copy) {
        copy->equity_curve_timestamps.insert(copy->equity_curve_timestamps.end(), timestamps.begin() + n,
                                             timestamps.end());
    }
    out.max_drawdown = max_dd;
    if (What != Gather::MaxOnly && first_lifts_peak) {
        out.max_drawdown = walk_curve<Gather::MaxOnly>(curve, {}, initial).max_drawdown;
    }
    return out;
}

// return of a date = (last equity of the date − last equity of the previous date) / the latter,
// starting from the initial capital; 0 when the previous value is exactly 0. Dates sort as text.
LargeVector<DailyReturn> returns_of_days(LargeVector<DayValue> days, bool days_increase, double initial_capital) {
    if (!days_increase) {
        // Runs of one day in bar order: the last run holds the day's last value.
        std::stable_sort(days.begin(), days.end(), [](const DayValue& a, const DayValue& b) { return a.day < b.day; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < days.size(); ++i) {
            if (i + 1 < days.size() && days[i + 1].day == days[i].day) continue;
            days[kept++] = days[i];
        }
        days.resize(kept);
    }

    LargeVector<DailyReturn> result;
    result.reserve(days.size());
    bool text_order = true;  // four-digit years sort as text in day order
    for (const DayValue& d : days) {
        const civil::CivilDate date = civil::civil_from_days(d.day);
        text_order = text_order && date.year >= 0 && date.year <= 9999;
        result.push_back(DailyReturn{civil::format_date(date), d.value});
    }
    if (!text_order) {
        std::sort(result.begin(), result.end(),
                  [](const DailyReturn& a, const DailyReturn& b) { return a.date < b.date; });
    }

    double prev = initial_capital;
    for (auto& entry : result) {
        const double value = entry.return_pct;  // holds the day's last equity until here
        entry.return_pct = prev == 0.0 ? 0.0 : (value - prev) / prev;
        prev = value;
    }
    return result;
}

}  // namespace

// max_drawdown = max over the curve of (peak − v) / peak, peak = running max from the initial capital.
double max_drawdown(std::span<const double> equity_curve, double initial_capital) {
    return walk_curve<Gather::MaxOnly>(equity_curve, {}, initial_capital).max_drawdown;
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
LargeVector<BacktestDrawdownPoint> drawdown_series(std::span<const double> equity_curve,
                                                   std::span<const std::int64_t> equity_timestamps,
                                                   double initial_capital) {
    return walk_curve<Gather::Series>(equity_curve, equity_timestamps, initial_capital).series;
}

LargeVector<DailyReturn> daily_returns(std::span<const double> equity_curve,
                                       std::span<const std::int64_t> equity_timestamps, double initial_capital) {
    CurveWalk walk = walk_curve<Gather::Days>(equity_curve, equity_timestamps, initial_capital);
    return returns_of_days(std::move(walk.days), walk.days_increase, initial_capital);
}

PerformanceMetrics calculate_metrics(std::span<const TradeResult> trades, std::span<const double> equity_curve,
                                     std::span<const std::int64_t> equity_timestamps, double initial_capital,
                                     CurveCopy* copy) {
    CurveWalk walk = copy != nullptr
                         ? walk_curve<Gather::All, true>(equity_curve, equity_timestamps, initial_capital, copy)
                         : walk_curve<Gather::All>(equity_curve, equity_timestamps, initial_capital);
    PerformanceMetrics out;
    out.metrics["max_drawdown"] = walk.max_drawdown;
    out.metrics["sharpe_ratio"] = sharpe_ratio(trades);
    out.trade_analysis = trade_analysis(trades);
    out.drawdown_series = std::move(walk.series);
    out.daily_returns = returns_of_days(std::move(walk.days), walk.days_increase, initial_capital);
    return out;
}

}  // namespace vyr

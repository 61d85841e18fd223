#include "dashboard/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace vyr::dashboard {
namespace {

constexpr double seconds_per_day = 86400.0;
constexpr double days_per_year = 365.0;

// ⟨v⟩ / scale: v rounded half away from zero, then scaled back.
double rounded(double v, double scale) { return std::round(v) / scale; }

// to − from as a float, exact before the final rounding for every pair of 64-bit values.
double seconds_between(std::int64_t from, std::int64_t to) {
    return static_cast<double>(static_cast<__int128>(to) - from);
}

// Ascending, NaN last: a strict weak order even with NaN values.
bool ascending_nan_last(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Running mean and sum of squared deviations (Welford).
struct RunningVariance {
    double mean = 0.0;
    double squares = 0.0;

    void add(double v, double k) {
        const double d = v - mean;
        mean += d / k;
        squares += (v - mean) * d;
    }
    // squares / (n − 1); 0 for a single value.
    double sample_variance(std::size_t n) const { return n > 1 ? squares / static_cast<double>(n - 1) : 0.0; }
};

// Figures of the per-point returns (points 2 to N); needs N ≥ 2.
struct ReturnSeries {
    double periods_per_year = 0.0;  // P
    double mean_x = 0.0;            // mean excess return over the risk-free rate per period
    double var_r = 0.0;
    double var_x = 0.0;
    double dvar = 0.0;   // downside variance of the excess returns
    double gains = 0.0;  // G
    double losses = 0.0; // L
    double var_q = 0.0;  // 5 % quantile
    double tail = 0.0;   // mean of the returns up to the quantile
    double mvar = 0.0;   // Cornish–Fisher value at risk
};

ReturnSeries return_series(std::span<const EquityPoint> curve, std::int64_t bar_interval) {
    ReturnSeries s;
    const std::span<const EquityPoint> points = curve.subspan(1);
    const std::size_t n = points.size();
    const double count = static_cast<double>(n);

    // P = (86400 / B) × 365; f = 1.02^(1 / max(P, 1)) − 1
    s.periods_per_year = seconds_per_day / static_cast<double>(bar_interval) * days_per_year;
    const double f = std::pow(1.02, 1.0 / std::max(s.periods_per_year, 1.0)) - 1.0;

    RunningVariance r_stats;
    RunningVariance x_stats;
    double downside = 0.0;
    double k = 0.0;
    for (const EquityPoint& p : points) {
        const double r = p.returns;
        const double x = r - f;
        if (r > f) {
            s.gains += x;
        } else if (r < f) {
            s.losses += f - r;
        }
        k += 1.0;
        r_stats.add(r, k);
        x_stats.add(x, k);
        const double m = x < 0.0 ? x : 0.0;
        downside += m * m;
    }
    s.mean_x = x_stats.mean;
    s.var_r = r_stats.sample_variance(n);
    s.var_x = x_stats.sample_variance(n);
    s.dvar = downside / count;

    // Historical value at risk: k = ⌈0.05 × n⌉; q = sorted[min(k − 1, n − 1)]; tail = mean of sorted[0, min(k, n)).
    std::vector<double> sorted(n);
    std::ranges::transform(points, sorted.begin(), &EquityPoint::returns);
    std::ranges::sort(sorted, ascending_nan_last);
    const auto k95 = static_cast<std::size_t>(std::ceil(0.05 * count));
    s.var_q = sorted[std::min(k95 - 1, n - 1)];
    const std::size_t tail_count = std::min(k95, n);
    double tail_sum = 0.0;
    for (std::size_t i = 0; i < tail_count; ++i) tail_sum += sorted[i];
    s.tail = tail_sum / static_cast<double>(tail_count);

    // Modified value at risk: σ × |1.645 + (S / 6)(1.645² − 1) − (K / 24)(3 × 1.645 − 1.645³)|,
    // S and K the population skewness and excess kurtosis.
    double sum = 0.0;
    for (const EquityPoint& p : points) sum += p.returns;
    const double mean = sum / count;
    double dev2 = 0.0;
    for (const EquityPoint& p : points) dev2 += (p.returns - mean) * (p.returns - mean);
    const double pv = dev2 / count;
    const double sigma = std::sqrt(pv);
    double skew = 0.0;
    double kurt = 0.0;
    if (pv > 0.0) {
        double z3 = 0.0;
        double z4 = 0.0;
        for (const EquityPoint& p : points) {
            const double z = (p.returns - mean) / sigma;
            z3 += z * z * z;
            z4 += z * z * z * z;
        }
        skew = z3 / count;
        kurt = z4 / count - 3.0;
    }
    const double z_cf = 1.645 + (skew / 6.0) * 1.706025 - (kurt / 24.0) * 0.4835888750000006;
    s.mvar = sigma * std::fabs(z_cf);
    return s;
}

// Deepest fall below the running peak (from the first equity) as a fraction, 0 or negative.
double max_drawdown_fraction(std::span<const EquityPoint> curve) {
    double peak = curve.front().equity;
    double deepest = 0.0;
    for (const EquityPoint& p : curve) {
        if (p.equity > peak) peak = p.equity;
        if (peak > 0.0) {
            const double dd = (p.equity - peak) / peak;
            if (dd < deepest) deepest = dd;
        }
    }
    return deepest;
}

// Longest time, in seconds, from the first point below a peak to the point that exceeds it
// (or to the last point while still below).
double longest_drawdown_seconds(std::span<const EquityPoint> curve) {
    double peak = curve.front().equity;
    bool open = false;
    std::int64_t start = 0;
    double longest = 0.0;
    for (const EquityPoint& p : curve) {
        if (p.equity > peak) {
            if (open) {
                longest = std::max(longest, seconds_between(start, p.timestamp));
                open = false;
            }
            peak = p.equity;
        } else if (!open && p.equity < peak) {
            start = p.timestamp;
            open = true;
        }
    }
    if (open) longest = std::max(longest, seconds_between(start, curve.back().timestamp));
    return longest;
}

// Sterling: mean of the drawdowns below −10 %, one per point. Burke: sum of squared drawdowns.
struct DrawdownSums {
    double sterling_sum = 0.0;
    std::size_t sterling_count = 0;
    double burke_squares = 0.0;  // H
};

DrawdownSums drawdown_sums(std::span<const EquityPoint> curve) {
    DrawdownSums sums;
    double peak = curve.front().equity;
    for (const EquityPoint& p : curve) {
        if (p.equity > peak) {
            peak = p.equity;
        } else if (peak > 0.0) {
            const double dd = (p.equity - peak) / peak;
            if (dd < -0.10) {
                sums.sterling_sum += std::fabs(dd);
                ++sums.sterling_count;
            }
            if (dd < 0.0) sums.burke_squares += dd * dd;
        }
    }
    return sums;
}

// Kestner: slope of ln(equity) over the positions of the positive equities, divided by its
// standard error: √(m − 2) × b / √(SSE / (m − 2)).
double kestner_value(std::span<const EquityPoint> curve) {
    std::vector<double> y = collect_positive_equities(curve);
    const std::size_t m = y.size();
    if (m < 3) return 0.0;
    const double count = static_cast<double>(m);
    double x_sum = 0.0;
    double y_sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        y[i] = std::log(y[i]);
        x_sum += static_cast<double>(i);
        y_sum += y[i];
    }
    const double x_mean = x_sum / count;
    const double y_mean = y_sum / count;
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double dx = static_cast<double>(i) - x_mean;
        sxy += dx * (y[i] - y_mean);
        sxx += dx * dx;
    }
    if (sxx == 0.0) return 0.0;
    const double b = sxy / sxx;
    double sse = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double e = y[i] - (y_mean + (static_cast<double>(i) - x_mean) * b);
        sse += e * e;
    }
    const double mse = sse / (count - 2.0);
    return mse > 0.0 ? std::sqrt(count - 2.0) * (b / std::sqrt(mse)) : 0.0;
}

double mean_of(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

std::vector<double> collect_winning_pnls(std::span<const TradeResult> trades) {
    std::vector<double> out;
    for (const TradeResult& t : trades) {
        if (t.pnl > 0.0) out.push_back(t.pnl);
    }
    return out;
}

std::vector<double> collect_losing_pnls(std::span<const TradeResult> trades) {
    std::vector<double> out;
    for (const TradeResult& t : trades) {
        if (t.pnl < 0.0) out.push_back(t.pnl);
    }
    return out;
}

std::vector<double> collect_positive_equities(std::span<const EquityPoint> equity_curve) {
    std::vector<double> out;
    for (const EquityPoint& p : equity_curve) {
        if (p.equity > 0.0) out.push_back(p.equity);
    }
    return out;
}

// U = √(mean of p²) over the points with p = (equity − peak) / peak × 100 < 0; 0 when none.
double compute_ulcer_index(std::span<const EquityPoint> equity_curve) {
    if (equity_curve.empty()) return 0.0;
    double peak = equity_curve.front().equity;
    double squares = 0.0;
    std::size_t count = 0;
    for (const EquityPoint& point : equity_curve) {
        if (point.equity > peak) peak = point.equity;
        if (peak > 0.0) {
            const double p = (point.equity - peak) / peak * 100.0;
            if (p < 0.0) {
                squares += p * p;
                ++count;
            }
        }
    }
    return count == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(count));
}

PerformanceMetrics calculate_performance_metrics(std::span<const EquityPoint> equity_curve,
                                                 std::span<const TradeResult> trades, std::uint64_t total_trades,
                                                 double total_commission, std::int64_t bar_interval) {
    const std::size_t n_points = equity_curve.size();
    const bool has_points = n_points > 0;
    const double e0 = has_points ? equity_curve.front().equity : 0.0;
    const double e0_or_one = has_points ? e0 : 1.0;  // E0'
    const double tc = total_commission;

    // T = EL / E0 − 1
    const double total = has_points && e0 > 0.0 ? equity_curve.back().equity / e0 - 1.0 : 0.0;
    // D = (tL − t0) / 86400, at least 1; A = (1 + T)^(365 / D) − 1
    double days = has_points ? seconds_between(equity_curve.front().timestamp, equity_curve.back().timestamp) /
                                   seconds_per_day
                             : 0.0;
    if (!(days > 1.0)) days = 1.0;
    const double annual = std::pow(1.0 + total, days_per_year / days) - 1.0;

    const double mdd = has_points ? max_drawdown_fraction(equity_curve) : 0.0;  // M
    const double longest = has_points ? longest_drawdown_seconds(equity_curve) : 0.0;  // W

    double gross_profit = 0.0;
    double gross_loss = 0.0;
    for (const TradeResult& t : trades) {
        if (t.pnl > 0.0) {
            gross_profit += t.pnl;
        } else if (t.pnl < 0.0) {
            gross_loss += std::fabs(t.pnl);
        }
    }

    PerformanceMetrics m;
    // total return in percent: ⟨T × 100 × 100⟩ / 100
    m.total_return = rounded(total * 100 * 100, 100);
    m.total_return_percent = m.total_return;
    // annual return in percent: ⟨A × 100 × 100⟩ / 100
    m.annual_return = rounded(annual * 100 * 100, 100);
    // calmar = A / |M|
    m.calmar_ratio = mdd != 0.0 ? rounded(annual / std::fabs(mdd) * 100, 100) : 0.0;
    // max drawdown in percent: |M| × 100
    m.max_drawdown = rounded(std::fabs(mdd) * 100 * 100, 100);
    // profit factor = gross profit / gross loss
    m.profit_factor = gross_loss > 0.0 ? rounded(gross_profit / gross_loss * 100, 100) : 0.0;
    // recovery factor = T / |M|
    m.recovery_factor = mdd != 0.0 ? rounded(total / std::fabs(mdd) * 100, 100) : 0.0;
    m.ulcer_index = rounded(compute_ulcer_index(equity_curve) * 100, 100);
    // longest drawdown in days = W / 86400
    m.max_drawdown_duration_days = rounded(longest / seconds_per_day * 10, 10);

    if (n_points >= 2) {
        const ReturnSeries s = return_series(equity_curve, bar_interval);
        const double root_p = std::sqrt(s.periods_per_year);
        // sharpe = mean excess return / √var(r) × √P
        m.sharpe_ratio = s.var_r > 0.0 ? rounded(s.mean_x / std::sqrt(s.var_r) * root_p * 100, 100) : 0.0;
        // sortino = mean excess return / √(downside variance) × √P
        m.sortino_ratio = s.dvar > 0.0 ? rounded(s.mean_x / std::sqrt(s.dvar) * root_p * 100, 100) : 0.0;
        // volatility = √var(r) × √P
        m.volatility = rounded(std::sqrt(s.var_r) * root_p * 1000000, 1000000);
        // downside volatility = √(downside variance) × √P
        m.downside_volatility = rounded(std::sqrt(s.dvar) * root_p * 1000000, 1000000);
        // value at risk = −(5 % quantile of the returns); conditional = −(mean of the tail)
        m.var_95 = rounded(s.var_q * -10000, 10000);
        m.cvar_95 = rounded(s.tail * -10000, 10000);
        // information ratio = mean excess return / √var(x) × √P
        m.information_ratio = s.var_x > 0.0 ? rounded(s.mean_x / std::sqrt(s.var_x) * root_p * 100, 100) : 0.0;
        // treynor = A − 2 % (beta 1)
        m.treynor_ratio = rounded((annual - 0.02) * 100, 100);
        // tracking error = √var(x) × √P
        m.tracking_error = rounded(std::sqrt(s.var_x) * root_p * 10000, 10000);
        // jensen alpha = A − 8 %
        m.jensen_alpha = rounded((annual - 0.08) * 10000, 10000);
        // modified sharpe = mean excess return / modified value at risk × √P
        m.modified_sharpe_ratio = s.mvar > 0.0 ? rounded(s.mean_x / s.mvar * root_p * 100, 100) : 0.0;

        const DrawdownSums dd = drawdown_sums(equity_curve);
        // sterling = A / mean of the drawdowns below −10 %
        if (dd.sterling_count > 0) {
            const double mean_dd = dd.sterling_sum / static_cast<double>(dd.sterling_count);
            m.sterling_ratio = rounded(annual / mean_dd * 100, 100);
        }
        // burke = A / √(sum of squared drawdowns)
        m.burke_ratio = dd.burke_squares > 0.0 ? rounded(annual / std::sqrt(dd.burke_squares) * 100, 100) : 0.0;
        // omega = gains / losses of the returns against the risk-free rate
        m.omega_ratio = s.losses > 0.0 ? rounded(s.gains / s.losses * 100, 100) : 0.0;
        m.kestner_ratio = rounded(kestner_value(equity_curve) * 100, 100);
    }

    m.total_commission = rounded(tc * 100, 100);
    // commission in percent of the starting equity
    m.commission_pct_of_capital = e0_or_one > 0.0 ? rounded(tc / e0_or_one * 100 * 100, 100) : 0.0;
    // commission per trade of the result's count
    m.avg_commission_per_trade =
        total_trades == 0 ? 0.0 : rounded(tc / static_cast<double>(total_trades) * 100, 100);
    // commission in percent of the absolute profit |T × E0'|
    const double profit = std::fabs(total * e0_or_one);
    m.commission_impact_on_returns = profit > 0.01 ? rounded(tc / profit * 100 * 100, 100) : 0.0;
    return m;
}

TradeStatistics calculate_trade_statistics(std::span<const TradeResult> trades, std::int64_t bar_interval) {
    TradeStatistics s;
    if (trades.empty()) return s;
    const double n = static_cast<double>(trades.size());
    s.total_trades = static_cast<std::int32_t>(trades.size());

    const std::vector<double> wins = collect_winning_pnls(trades);
    const std::vector<double> losses = collect_losing_pnls(trades);
    s.winning_trades = static_cast<std::int32_t>(wins.size());
    s.losing_trades = static_cast<std::int32_t>(losses.size());
    // win rate = wins / trades × 100
    s.win_rate = static_cast<double>(wins.size()) / n * 100;
    s.avg_win = mean_of(wins);
    s.avg_loss = mean_of(losses);
    if (!wins.empty()) s.largest_win = *std::ranges::max_element(wins);
    if (!losses.empty()) s.largest_loss = *std::ranges::min_element(losses);

    double pnl_sum = 0.0;
    double duration_sum = 0.0;
    std::size_t win_streak = 0;
    std::size_t loss_streak = 0;
    std::size_t longest_wins = 0;
    std::size_t longest_losses = 0;
    for (const TradeResult& t : trades) {
        pnl_sum += t.pnl;
        duration_sum += seconds_between(t.entry_time, t.exit_time);
        // A pnl of 0 or NaN leaves both streaks as they are.
        if (t.pnl > 0.0) {
            longest_wins = std::max(longest_wins, ++win_streak);
            loss_streak = 0;
        } else if (t.pnl < 0.0) {
            longest_losses = std::max(longest_losses, ++loss_streak);
            win_streak = 0;
        }
    }
    s.avg_trade = pnl_sum / n;
    s.max_consecutive_wins = static_cast<std::int32_t>(longest_wins);
    s.max_consecutive_losses = static_cast<std::int32_t>(longest_losses);
    s.avg_trade_duration = duration_sum / n;
    s.avg_bars_in_trade = s.avg_trade_duration / static_cast<double>(bar_interval);

    // expectancy = avg_loss × loss share + avg_win × win share
    s.expectancy = s.avg_loss * ((100 - s.win_rate) / 100) + s.avg_win * (s.win_rate / 100);
    // kelly = p − q / R with R = avg_win / |avg_loss|; 0 without a winning or a losing trade
    if (!wins.empty() && !losses.empty()) {
        const double p = s.win_rate / 100;
        const double q = (100 - s.win_rate) / 100;
        s.kelly_criterion = p - q / (s.avg_win / std::fabs(s.avg_loss));
    }
    return s;
}

}  // namespace vyr::dashboard

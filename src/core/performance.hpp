// Basic performance figures of a backtest: drawdowns, Sharpe ratio over trade returns,
// average win and loss, and daily returns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/types.hpp"

namespace vyr {

struct PerformanceMetrics {
    MetricMap metrics;         // "max_drawdown", "sharpe_ratio"
    MetricMap trade_analysis;  // "avg_win", "avg_loss"; empty without trades
    LargeVector<BacktestDrawdownPoint> drawdown_series;
    LargeVector<DailyReturn> daily_returns;
};

// A result's copies of the curve and its timestamps.
struct CurveCopy {
    LargeVector<double> equity_curve;
    LargeVector<std::int64_t> equity_curve_timestamps;
};

// Element k + 1 of equity_curve belongs to equity_timestamps[k]; the first element is the
// initial capital. Reads only pnl and returns of the trades. Never fails. With a copy
// given, the curve and its timestamps are copied into it in the same pass over them.
[[nodiscard]] PerformanceMetrics calculate_metrics(std::span<const TradeResult> trades,
                                                   std::span<const double> equity_curve,
                                                   std::span<const std::int64_t> equity_timestamps,
                                                   double initial_capital,
                                                   CurveCopy* copy = nullptr);

// The parts of calculate_metrics, for callers that need one of them.
[[nodiscard]] double max_drawdown(std::span<const double> equity_curve, double initial_capital);
[[nodiscard]] double sharpe_ratio(std::span<const TradeResult> trades);
[[nodiscard]] MetricMap trade_analysis(std::span<const TradeResult> trades);
[[nodiscard]] LargeVector<BacktestDrawdownPoint> drawdown_series(std::span<const double> equity_curve,
                                                                 std::span<const std::int64_t> equity_timestamps,
                                                                 double initial_capital);
// Timestamps are Unix seconds; one entry per UTC date, dates sorted as text.
[[nodiscard]] LargeVector<DailyReturn> daily_returns(std::span<const double> equity_curve,
                                                     std::span<const std::int64_t> equity_timestamps,
                                                     double initial_capital);

}  // namespace vyr

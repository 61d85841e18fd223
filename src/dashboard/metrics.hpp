// Performance metrics of a dashboard equity curve and statistics of the closed trades.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/types.hpp"
#include "dashboard/records.hpp"

namespace vyr::dashboard {

// The 28 metrics, rounded as each one states. Timestamps are Unix seconds, a year is
// 365 days; bar_interval (seconds, at least 1) sets the periods per year. Never fails.
[[nodiscard]] PerformanceMetrics calculate_performance_metrics(std::span<const EquityPoint> equity_curve,
                                                               std::span<const TradeResult> trades,
                                                               std::uint64_t total_trades,
                                                               double total_commission, std::int64_t bar_interval);

// Unrounded statistics over the trades in stored order; all 0 without trades.
[[nodiscard]] TradeStatistics calculate_trade_statistics(std::span<const TradeResult> trades,
                                                         std::int64_t bar_interval);

// pnl of the trades with pnl > 0, in order.
[[nodiscard]] std::vector<double> collect_winning_pnls(std::span<const TradeResult> trades);
// pnl of the trades with pnl < 0, in order.
[[nodiscard]] std::vector<double> collect_losing_pnls(std::span<const TradeResult> trades);
// equity of the points with equity > 0, in order.
[[nodiscard]] std::vector<double> collect_positive_equities(std::span<const EquityPoint> equity_curve);

// Root mean square of the percent drawdowns of the points below their running peak.
[[nodiscard]] double compute_ulcer_index(std::span<const EquityPoint> equity_curve);

}  // namespace vyr::dashboard

// Dashboard figures of one finished backtest: extended trades with intrabar paths and
// excursions, equity and drawdown curves, monthly returns, metrics and trade statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/types.hpp"
#include "dashboard/records.hpp"

namespace vyr::dashboard {

// The generator's settings, in declaration order. The build reads initial_capital,
// contract_size and use_intrabar_resolution; commission and slippage are only kept.
struct DashboardSettings {
    double initial_capital = 100000.0;
    double commission = 0.0;
    double slippage = 0.0;
    bool use_intrabar_resolution = false;
    double contract_size = 1.0;
};

// Builds the whole dashboard and runs check_dashboard_metrics on it. `result` becomes
// DashboardResult::backtest_result unchanged. Bars are read in the given order and never
// re-sorted; intrabar bars (when given) must be in ascending timestamp order for the paths
// to be meaningful. Timestamps are Unix seconds. Prints the bar-order warnings, a warning
// when a contract size other than 1 meets trades whose quantity is not 1 (the engine's
// contract size already in it), and the self-check report to the process's standard
// output. Never fails.
DashboardResult build_dashboard(BacktestResult result, std::span<const Bar> main_bars,
                                std::optional<std::span<const Bar>> intrabar_bars,
                                const DashboardSettings& settings);

// Positive timestamp differences of neighbouring bars, in pair order (saturated at the
// largest 64-bit value).
std::vector<std::int64_t> collect_positive_bar_intervals(std::span<const Bar> bars);

// Upper median of the positive intervals when it is at least 2, else 1.
std::int64_t bar_interval(std::span<const Bar> bars);

// The steps of build_dashboard, each on its own.

// One entry per trade in stored order; paths are built when `intrabar_bars` is given.
std::vector<ExtendedTradeInfo> build_extended_trades(std::span<const TradeResult> trades,
                                                     std::span<const Bar> main_bars,
                                                     std::optional<std::span<const Bar>> intrabar_bars,
                                                     std::int64_t bar_interval, double contract_size);

// One point per main bar: realized capital plus the unrealized profit of the open trades.
std::vector<EquityPoint> build_equity_curve(std::span<const TradeResult> trades, std::span<const Bar> main_bars,
                                            double initial_capital, double contract_size);

// One point per equity point, against the running peak that starts at the initial capital.
std::vector<DrawdownPoint> build_drawdown_curve(std::span<const EquityPoint> equity_curve, double initial_capital);

// One entry per run of equity points in one UTC calendar month, its return measured from the
// previous month's last equity (the first month from its own first); an unfinished last
// month is dropped.
std::vector<MonthlyReturn> build_monthly_returns(std::span<const EquityPoint> equity_curve,
                                                 std::span<const TradeResult> trades);

}  // namespace vyr::dashboard

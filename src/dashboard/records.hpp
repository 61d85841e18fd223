// The dashboard's records: plain values, copied whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace vyr::dashboard {

struct BarOHLC {
    std::int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

struct EquityPoint {
    std::int64_t timestamp = 0;
    double equity = 0.0;
    double returns = 0.0;
    double cumulative_returns = 0.0;
};

struct DrawdownPoint {
    std::int64_t timestamp = 0;
    double drawdown = 0.0;
    double drawdown_pct = 0.0;
    double peak_equity = 0.0;
    double current_equity = 0.0;
};

struct IntrabarPoint {
    std::int64_t timestamp = 0;
    double price = 0.0;
    double unrealized_pnl = 0.0;
    double price_change_from_entry = 0.0;
    double price_change_pct_from_entry = 0.0;
};

struct MonthlyReturn {
    std::int32_t year = 0;
    std::int32_t month = 0;
    double return_pct = 0.0;
    std::int32_t trades_count = 0;
};

struct TradeStatistics {
    std::int32_t total_trades = 0;
    std::int32_t winning_trades = 0;
    std::int32_t losing_trades = 0;
    double win_rate = 0.0;
    double avg_win = 0.0;
    double avg_loss = 0.0;
    double avg_trade = 0.0;
    double largest_win = 0.0;
    double largest_loss = 0.0;
    std::int32_t max_consecutive_wins = 0;
    std::int32_t max_consecutive_losses = 0;
    double avg_trade_duration = 0.0;
    double avg_bars_in_trade = 0.0;
    double expectancy = 0.0;
    double kelly_criterion = 0.0;
};

struct PerformanceMetrics {
    double total_return = 0.0;
    double total_return_percent = 0.0;
    double annual_return = 0.0;
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;
    double calmar_ratio = 0.0;
    double max_drawdown = 0.0;
    double volatility = 0.0;
    double downside_volatility = 0.0;
    double var_95 = 0.0;
    double cvar_95 = 0.0;
    double profit_factor = 0.0;
    double recovery_factor = 0.0;
    double ulcer_index = 0.0;
    double information_ratio = 0.0;
    double treynor_ratio = 0.0;
    double tracking_error = 0.0;
    double jensen_alpha = 0.0;
    double modified_sharpe_ratio = 0.0;
    double max_drawdown_duration_days = 0.0;
    double sterling_ratio = 0.0;
    double burke_ratio = 0.0;
    double omega_ratio = 0.0;
    double kestner_ratio = 0.0;
    double total_commission = 0.0;
    double commission_pct_of_capital = 0.0;
    double avg_commission_per_trade = 0.0;
    double commission_impact_on_returns = 0.0;
};

struct ExtendedTradeInfo {
    std::int32_t trade_id = 0;
    std::int64_t open_time = 0;
    std::int64_t close_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    std::string side;
    double profit = 0.0;
    double returns = 0.0;
    std::string exit_reason;
    std::int64_t duration_bars = 0;
    double price_change = 0.0;
    double price_change_pct = 0.0;
    double contract_size = 0.0;
    double quantity = 0.0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;
    std::optional<std::vector<IntrabarPoint>> intrabar_data;
    double max_favorable_excursion = 0.0;
    double max_adverse_excursion = 0.0;
    double max_favorable_excursion_signed = 0.0;
    double max_adverse_excursion_signed = 0.0;
    std::optional<BarOHLC> entry_bar_ohlc;
    std::optional<BarOHLC> exit_bar_ohlc;
};

struct DashboardResult {
    BacktestResult backtest_result;
    std::vector<ExtendedTradeInfo> extended_trades;
    PerformanceMetrics performance_metrics;
    std::vector<EquityPoint> equity_curve;
    std::vector<DrawdownPoint> drawdown_curve;
    std::vector<MonthlyReturn> monthly_returns;
    TradeStatistics trade_statistics;
};

// Deep copies: every text, list and nested record is duplicated, and the
// backtest result's maps keep their iteration order.
[[nodiscard]] inline DashboardResult clone_dashboard_result(const DashboardResult& result) { return result; }
[[nodiscard]] inline ExtendedTradeInfo clone_extended_trade_info(const ExtendedTradeInfo& trade) { return trade; }

}  // namespace vyr::dashboard

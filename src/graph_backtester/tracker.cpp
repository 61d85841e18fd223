/*
 * Keeps a run's account bar by bar: update marks the open position at the bar's close and
 * rederives balance, peak and drawdown, while record_closed_trade moves a finished trade into
 * realized_pnl and clears the open figures until the next update.
 */
#include "graph_backtester/tracker.hpp"

namespace vyr::graph {

void PortfolioTracker::update(bool open, double close, double quantity, double entry_price,
                              std::int32_t direction) noexcept {
    // Example: a short (-1) entered at 100, close 95, quantity 2 gives (-1)(-5)(2) = 10 of profit.
    const double u = open ? static_cast<double>(direction) * (close - entry_price) * quantity : 0.0;
    unrealized_pnl = u;
    current_position_pnl = u;
    current_balance = initial_capital + realized_pnl + u;
    if (current_balance > peak_balance) {
        peak_balance = current_balance;
        current_drawdown = 0.0;
    } else {
        // (peak - balance) / peak; a NaN never raises the maximum.
        current_drawdown = (peak_balance - current_balance) / peak_balance;
        if (current_drawdown > max_drawdown) max_drawdown = current_drawdown;
    }
    total_pnl = realized_pnl + u;
}

void PortfolioTracker::record_closed_trade(double pnl) noexcept {
    realized_pnl += pnl;
    ++total_trades;
    unrealized_pnl = 0.0;
    current_position_pnl = 0.0;
    current_balance = initial_capital + realized_pnl;
}

}  // namespace vyr::graph

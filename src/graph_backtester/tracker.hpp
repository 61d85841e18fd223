// The one position of a graph-backtest run and the run's running account.
#pragma once

#include <cstdint>

namespace vyr::graph {

// All zero while flat.
struct GraphPosition {
    bool is_open = false;
    std::int32_t direction = 0;  // 1 long, -1 short, or the rule's own value
    double entry_price = 0.0;    // after entry slippage
    std::int64_t entry_time = 0;
    double quantity = 0.0;
    std::uint64_t bars_held = 0;  // bars completed since the entry bar
};

// Field names are those of the condition variables that show them to rules.
struct PortfolioTracker {
    double current_balance = 0.0;  // initial_capital + realized_pnl + unrealized_pnl
    double initial_capital = 0.0;
    double total_pnl = 0.0;
    double realized_pnl = 0.0;
    double unrealized_pnl = 0.0;
    double current_drawdown = 0.0;  // fraction of peak_balance
    double max_drawdown = 0.0;
    double peak_balance = 0.0;
    double current_position_pnl = 0.0;
    std::uint64_t total_trades = 0;
    double win_rate = 0.0;       // not changed by a run
    double profit_factor = 0.0;  // not changed by a run
    double sharpe_ratio = 0.0;   // not changed by a run

    explicit PortfolioTracker(double capital = 0.0) noexcept
        : current_balance(capital), initial_capital(capital), peak_balance(capital) {}

    // Per-bar update with the open position (if any) marked at close.
    void update(bool open, double close, double quantity, double entry_price, std::int32_t direction) noexcept;

    // Books a closed trade; the peak, the drawdowns and total_pnl wait for the next update.
    void record_closed_trade(double pnl) noexcept;
};

}  // namespace vyr::graph

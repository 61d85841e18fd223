/*
 * Tests that PortfolioTracker marks an open position to market on each update: unrealized profit
 * is direction × (close − entry) × quantity, the balance is capital plus that, and drawdown is a
 * fraction of a running peak. The maximum drawdown only grows. A NaN close leaves the peak and
 * maximum alone. record_closed_trade changes realized profit and the balance at once, while total
 * profit and drawdown wait for the next update.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_backtester/tracker.hpp"

namespace vyr::graph {
namespace {

// A new tracker holds the given capital as its balance, capital and peak, with every profit,
// drawdown, count and ratio at zero.
TEST(GraphPortfolioTracker, StartValues) {
    const PortfolioTracker t(1000.0);
    EXPECT_EQ(t.current_balance, 1000.0);
    EXPECT_EQ(t.initial_capital, 1000.0);
    EXPECT_EQ(t.peak_balance, 1000.0);
    EXPECT_EQ(t.total_pnl + t.realized_pnl + t.unrealized_pnl + t.current_drawdown + t.max_drawdown, 0.0);
    EXPECT_EQ(t.total_trades, 0u);
    EXPECT_EQ(t.win_rate + t.profit_factor + t.sharpe_ratio, 0.0);
    const GraphPosition flat;
    EXPECT_FALSE(flat.is_open);
    EXPECT_EQ(flat.bars_held, 0u);
}

TEST(GraphPortfolioTracker, UnrealizedProfitBySide) {
    struct Case {
        std::int32_t direction;
        double close;
    };
    const double entry = 100.0, quantity = 2.0, capital = 1000.0;
    // Traced with entry 100 and quantity 2: long at 105 gives +10, short at 105 gives −10, short
    // at 95 gives +10, and direction 0 gives 0 even at 120.
    for (const Case c : {Case{1, 105.0}, Case{-1, 105.0}, Case{-1, 95.0}, Case{0, 120.0}}) {
        PortfolioTracker t(capital);
        t.update(true, c.close, quantity, entry, c.direction);
        const double u = c.direction * (c.close - entry) * quantity;
        EXPECT_EQ(t.unrealized_pnl, u);
        EXPECT_EQ(t.current_position_pnl, u);
        EXPECT_EQ(t.current_balance, capital + u);
        EXPECT_EQ(t.total_pnl, u);
    }
    PortfolioTracker flat(capital);
    // With the open flag false, the price, quantity and direction are ignored and nothing is
    // marked.
    flat.update(false, 105.0, quantity, entry, 1);
    EXPECT_EQ(flat.unrealized_pnl, 0.0);
    EXPECT_EQ(flat.current_balance, capital);
}

// Drawdown is (peak − balance) / peak, so a peak of 120 and a balance of 90 give 30 / 120 = 0.25.
TEST(GraphPortfolioTracker, PeakAndDrawdown) {
    PortfolioTracker t(100.0);
    t.update(true, 120.0, 1.0, 100.0, 1);  // balance 120, a new peak
    EXPECT_EQ(t.peak_balance, 120.0);
    EXPECT_EQ(t.current_drawdown, 0.0);
    t.update(true, 90.0, 1.0, 100.0, 1);  // balance 90: 25 % below the peak
    EXPECT_EQ(t.current_drawdown, (120.0 - 90.0) / 120.0);
    EXPECT_EQ(t.max_drawdown, t.current_drawdown);
    t.update(true, 120.0, 1.0, 100.0, 1);  // back at the peak: no drawdown, peak unchanged
    EXPECT_EQ(t.peak_balance, 120.0);
    EXPECT_EQ(t.current_drawdown, 0.0);
    EXPECT_EQ(t.max_drawdown, 0.25);
    t.update(true, 110.0, 1.0, 100.0, 1);  // a smaller drawdown keeps the maximum
    EXPECT_EQ(t.max_drawdown, 0.25);
}

TEST(GraphPortfolioTracker, NaNCloseLeavesPeakAndMaximum) {
    PortfolioTracker t(100.0);
    t.update(true, 90.0, 1.0, 100.0, 1);
    const double before = t.max_drawdown;
    // Comparisons with NaN are false, so the peak stays at 100 and the maximum stays at 0.1, while
    // the current drawdown itself turns NaN.
    t.update(true, std::numeric_limits<double>::quiet_NaN(), 1.0, 100.0, 1);
    EXPECT_TRUE(std::isnan(t.current_balance));
    EXPECT_EQ(t.peak_balance, 100.0);
    EXPECT_TRUE(std::isnan(t.current_drawdown));
    EXPECT_EQ(t.max_drawdown, before);
}

// Traced: the update at 80 sets balance 80, total −20 and drawdown 0.2. Closing −20 and +5 sets
// realized −15 and balance 100 − 15 = 85, and clears the marks. Drawdown stays 0.2 until a flat
// update recomputes it as (100 − 85) / 100 = 0.15.
TEST(GraphPortfolioTracker, ClosedTradeWaitsForUpdate) {
    PortfolioTracker t(100.0);
    t.update(true, 80.0, 1.0, 100.0, 1);
    const double drawdown = t.current_drawdown;
    t.record_closed_trade(-20.0);
    t.record_closed_trade(5.0);
    EXPECT_EQ(t.realized_pnl, -15.0);
    EXPECT_EQ(t.total_trades, 2u);
    EXPECT_EQ(t.unrealized_pnl, 0.0);
    EXPECT_EQ(t.current_position_pnl, 0.0);
    EXPECT_EQ(t.current_balance, 85.0);
    EXPECT_EQ(t.current_drawdown, drawdown);
    EXPECT_EQ(t.total_pnl, -20.0);  // as of the last update
    t.update(false, 0.0, 0.0, 0.0, 0);
    EXPECT_EQ(t.total_pnl, -15.0);
    EXPECT_EQ(t.current_drawdown, 0.15);
}

}  // namespace
}  // namespace vyr::graph

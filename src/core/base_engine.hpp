// The engine state every backtest works on (position, trades, equity curve, parameters,
// exit counters) and the operations bar loops are built from: open, exit check, close
// with fees and slippage, booking, valuation and result assembly. It runs no loop itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/exit_controller.hpp"
#include "core/types.hpp"

namespace vyr {

// How an open position leaves on a bar.
struct ExitDecision {
    ExitReason reason = ExitReason::None;
    double price = 0.0;

    friend bool operator==(const ExitDecision&, const ExitDecision&) = default;
};

struct PricePoint {
    std::int64_t timestamp = 0;
    double price = 0.0;
};

class BaseTradingEngine {
public:
    // commission: fee rate in percent of traded value, charged on entry and exit;
    // slippage: absolute price amount by which exits other than take-profit and stop-loss
    // fill worse; contract_size: the quantity of every position.
    BaseTradingEngine(double initial_capital, double commission, double slippage, double contract_size,
                      bool enable_dynamic_tp_sl, std::optional<ExitController> exit_controller);

    // An engine with these parameters and a copy of the exit controller (bars_held and
    // entry_time as they stand) but another initial capital, in the constructed state.
    // Emits no event: it stands for a copy of this engine, as a portfolio run makes one
    // per strategy.
    [[nodiscard]] BaseTradingEngine with_initial_capital(double initial_capital) const;

    // Back to the constructed state; parameters and the exit controller (with its
    // bars_held and entry_time) stay.
    void reset();

    // Opens long on signal 1 or short on -1 at the bar's close, keeping only levels on the
    // profitable side of the entry; any other signal changes nothing. True when opened.
    [[nodiscard]] bool open_position(const EnhancedSignal& signal, const Bar& bar) {
        return open_position(signal, bar.timestamp, bar.high, bar.low, bar.close);
    }
    // The same from the only fields of the bar that an opening reads.
    [[nodiscard]] bool open_position(const EnhancedSignal& signal, std::int64_t timestamp, double high, double low,
                                     double close);

    // Exit rules first (at the bar's close), then take-profit and stop-loss against the
    // bar's range; when both levels are hit the one nearer the entry wins, ties to
    // take-profit. nullopt when flat or nothing is hit.
    [[nodiscard]] std::optional<ExitDecision> check_exit(const Bar& bar) const;
    // The same for a bar given by its range and close; make_bar() gives the whole bar,
    // which only the exit rules read.
    template <class MakeBar>
    [[nodiscard]] std::optional<ExitDecision> check_exit(double high, double low, double close,
                                                         MakeBar&& make_bar) const;

    // Closes the open position with fees and, unless the reason is TakeProfit or StopLoss,
    // slippage; nullopt when flat. The trade is not booked: pass it to record_trade.
    [[nodiscard]] std::optional<TradeResult> close_position(std::int64_t time, ExitReason reason, double price);

    // The arithmetic of a close: fee rates are percent of traded value. Leaves `position`
    // flat; nullopt (position untouched) when it already is.
    [[nodiscard]] static std::optional<TradeResult> close_into_trade(Position& position, std::int64_t exit_time,
                                                                     ExitReason reason,
                                                                     double exit_price, double entry_fee_rate,
                                                                     double exit_fee_rate);

    // Unrealized profit: multiplier × price move in the position's favour × quantity.
    [[nodiscard]] static double mark_to_market(const Position& position, double price, double multiplier);

    // Equity with the open position marked at `price`: initial capital + realized profit +
    // the price move × quantity, the amount its close would book before fees (the bar
    // loops value with this, so equity and booked trades agree for any contract size).
    [[nodiscard]] double marked_equity(double price) const;

    // Books a closed trade: realized profit grows and current capital becomes
    // initial capital + realized profit.
    void record_trade(TradeResult trade);

    // Exit time of an end-of-data close in the intrabar run; nullopt when flat or without
    // main bars. Timestamp sums saturate at the 64-bit limits.
    [[nodiscard]] std::optional<std::int64_t> intrabar_exit_time(std::span<const Bar> main_bars) const;

    // The result of the current state. With include_open_position and a price point, an
    // open position is listed as a trade valued at that point (returns as a fraction,
    // before fees); the engine itself is not changed.
    [[nodiscard]] BacktestResult generate_backtest_result(bool include_open_position,
                                                          std::optional<PricePoint> last_price_point) const;

    // Bar-loop bookkeeping.
    void set_current_bar(std::uint64_t index) { current_bar_ = index; }
    void set_current_capital(double value) { current_capital_ = value; }
    // Sets current capital and appends one equity point.
    void record_equity(std::int64_t timestamp, double equity) {
        current_capital_ = equity;
        equity_curve_.push_back(equity);
        equity_curve_timestamps_.push_back(timestamp);
    }
    // Room for `points` more equity points, so a loop appends without allocating.
    void reserve_equity(std::size_t points);

    [[nodiscard]] double initial_capital() const { return initial_capital_; }
    [[nodiscard]] double commission() const { return commission_; }
    [[nodiscard]] double level_exit_commission() const { return level_exit_commission_; }
    [[nodiscard]] double slippage() const { return slippage_; }
    [[nodiscard]] double contract_size() const { return contract_size_; }
    [[nodiscard]] bool enable_dynamic_tp_sl() const { return enable_dynamic_tp_sl_; }

    [[nodiscard]] const Position& position() const { return position_; }
    [[nodiscard]] bool has_position() const { return position_.direction != 0; }
    [[nodiscard]] std::optional<ExitController>& exit_controller() { return exit_controller_; }
    [[nodiscard]] const std::optional<ExitController>& exit_controller() const { return exit_controller_; }
    [[nodiscard]] const LargeVector<TradeResult>& trades() const { return trades_; }
    [[nodiscard]] const LargeVector<double>& equity_curve() const { return equity_curve_; }
    [[nodiscard]] const LargeVector<std::int64_t>& equity_curve_timestamps() const { return equity_curve_timestamps_; }
    [[nodiscard]] std::vector<std::vector<Bar>>& intrabar_groups() { return intrabar_groups_; }
    [[nodiscard]] const std::vector<std::vector<Bar>>& intrabar_groups() const { return intrabar_groups_; }
    [[nodiscard]] double current_capital() const { return current_capital_; }
    [[nodiscard]] double realized_pnl() const { return realized_pnl_; }
    [[nodiscard]] ExitStatistics& exit_statistics() { return exit_statistics_; }
    [[nodiscard]] const ExitStatistics& exit_statistics() const { return exit_statistics_; }
    [[nodiscard]] std::uint64_t current_bar() const { return current_bar_; }

private:
    struct Quiet {};
    BaseTradingEngine(Quiet, double initial_capital, double commission, double slippage, double contract_size,
                      bool enable_dynamic_tp_sl, std::optional<ExitController> exit_controller);

    Position position_;  // side and direction always change together
    std::optional<ExitController> exit_controller_;
    LargeVector<TradeResult> trades_;
    LargeVector<double> equity_curve_;  // never empty; starts with the initial capital
    LargeVector<std::int64_t> equity_curve_timestamps_;
    std::vector<std::vector<Bar>> intrabar_groups_;
    double initial_capital_;
    double commission_;
    double level_exit_commission_;
    double slippage_;
    double contract_size_;
    bool enable_dynamic_tp_sl_;
    double current_capital_;
    double realized_pnl_ = 0.0;
    ExitStatistics exit_statistics_;
    std::uint64_t current_bar_ = 0;
};

// A result from its trades and equity curve: the trade counts (a zero pnl is neither a win
// nor a loss), the total commission, the metrics of calculate_metrics against the initial
// capital, and total_return = (final − initial) / initial.
[[nodiscard]] BacktestResult assemble_backtest_result(double initial_capital, double final_capital,
                                                      LargeVector<TradeResult> trades,
                                                      LargeVector<double> equity_curve,
                                                      LargeVector<std::int64_t> equity_curve_timestamps);

// Called once per bar by the loops, so defined here to be inlined.

inline std::optional<ExitDecision> BaseTradingEngine::check_exit(const Bar& bar) const {
    return check_exit(bar.high, bar.low, bar.close, [&bar]() -> const Bar& { return bar; });
}

template <class MakeBar>
std::optional<ExitDecision> BaseTradingEngine::check_exit(double high, double low, double close,
                                                          MakeBar&& make_bar) const {
    if (position_.direction == 0) return std::nullopt;
    if (exit_controller_) {
        if (const auto reason = check_exit_rules(*exit_controller_, position_, make_bar(), close, contract_size_)) {
            return ExitDecision{*reason, close};
        }
    }
    const bool is_long = position_.direction == 1;
    const std::optional<double>& take_profit = position_.take_profit;
    const std::optional<double>& stop_loss = position_.stop_loss;
    const bool take_profit_hit = take_profit && (is_long ? high >= *take_profit : low <= *take_profit);
    const bool stop_loss_hit = stop_loss && (is_long ? low <= *stop_loss : high >= *stop_loss);
    if (take_profit_hit && stop_loss_hit) {
        // Both inside the bar's range: the level nearer the entry is taken to come first.
        const double entry = position_.entry_price;
        if (std::abs(*take_profit - entry) <= std::abs(entry - *stop_loss)) {
            return ExitDecision{ExitReason::TakeProfit, *take_profit};
        }
        return ExitDecision{ExitReason::StopLoss, *stop_loss};
    }
    if (take_profit_hit) return ExitDecision{ExitReason::TakeProfit, *take_profit};
    if (stop_loss_hit) return ExitDecision{ExitReason::StopLoss, *stop_loss};
    return std::nullopt;
}

// The engine's position is long exactly when its direction is 1 and short when -1.
inline double BaseTradingEngine::marked_equity(double price) const {
    double open_profit = 0.0;
    if (position_.direction == 1) {
        open_profit = (price - position_.entry_price) * position_.quantity;
    } else if (position_.direction == -1) {
        open_profit = (position_.entry_price - price) * position_.quantity;
    }
    return initial_capital_ + realized_pnl_ + open_profit;
}

}  // namespace vyr

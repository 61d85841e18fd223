/*
 * Keeps the state of one backtest run (capital, realized profit, the open position, closed trades
 * and the equity curve) and turns it into a BacktestResult. open_position sets the position from a
 * signal; close_position applies slippage and picks the fee rates, then hands off to
 * close_into_trade, which empties the position and returns the trade; record_trade books that
 * trade's profit into capital. generate_backtest_result copies the trades, may append the open
 * position valued at a last price, and runs calculate_metrics over them. reset returns the run
 * state to its start while keeping the settings.
 */
#include "core/base_engine.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "common/events.hpp"
#include "common/large_allocator.hpp"
#include "common/number_text.hpp"
#include "common/saturating.hpp"
#include "core/performance.hpp"

namespace vyr {
namespace {

constexpr std::string_view event_target = "vyr::core::base_engine";

// Shortest round-trip decimal digits, positional; an integral value has no decimal point.
std::string number_text(double value) { return json::plain_number_text(value); }

// Appends each part in order; every part must be something std::string::append accepts, here
// string_views and strings.
template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

// Warning texts for a dropped level: head, level, middle, entry price, tail.
struct DroppedLevelText {
    // The warning reads head, level, middle, entry, tail: a long stop of 105 against an entry of
    // 100 gives "Long Stop Loss (105) >= Entry Price (100). Ignoring provided SL to prevent
    // immediate profit artifact."
    std::string_view head;
    std::string_view middle;
    std::string_view tail;
};

constexpr DroppedLevelText long_stop_loss_text{"Long Stop Loss (", ") >= Entry Price (",
                                               "). Ignoring provided SL to prevent immediate profit artifact."};
constexpr DroppedLevelText long_take_profit_text{"Long Take Profit (", ") <= Entry Price (",
                                                 "). Ignoring provided TP."};
constexpr DroppedLevelText short_stop_loss_text{"Short Stop Loss (", ") <= Entry Price (",
                                                "). Ignoring provided SL to prevent immediate profit artifact."};
constexpr DroppedLevelText short_take_profit_text{"Short Take Profit (", ") >= Entry Price (",
                                                  "). Ignoring provided TP."};

void warn_dropped_level(const DroppedLevelText& text, double level, double entry) {
    // The message is passed as a lambda that builds it from the parts when called.
    events::emit(events::Level::Warning, event_target, [&] {
        return concat(text.head, number_text(level), text.middle, number_text(entry), text.tail);
    });
}

// Only take-profit and stop-loss exits fill at the level price and use level_exit_commission_.
bool is_level_exit(ExitReason reason) { return reason == ExitReason::TakeProfit || reason == ExitReason::StopLoss; }

// A result from its parts and the metrics of calculate_metrics over them.
BacktestResult finish_result(double initial_capital, double final_capital, LargeVector<TradeResult> trades,
                             LargeVector<double> equity_curve, LargeVector<std::int64_t> equity_curve_timestamps,
                             PerformanceMetrics performance) {
    BacktestResult result;
    result.trades = std::move(trades);
    for (const TradeResult& trade : result.trades) {
        // A trade with zero pnl counts as neither winning nor losing, so the two counts can sum to
        // less than total_trades.
        if (trade.pnl > 0.0) ++result.winning_trades;
        if (trade.pnl < 0.0) ++result.losing_trades;
        result.total_commission += trade.commission_amount;
    }
    result.total_trades = result.trades.size();
    result.metrics = std::move(performance.metrics);
    result.trade_analysis = std::move(performance.trade_analysis);
    result.drawdown_series = std::move(performance.drawdown_series);
    result.daily_returns = std::move(performance.daily_returns);
    result.initial_capital = initial_capital;
    result.final_capital = final_capital;
    // A fraction, not a percent: 10000 growing to 11000 gives (11000 − 10000) / 10000 = 0.1.
    result.total_return = (final_capital - initial_capital) / initial_capital;
    result.equity_curve = std::move(equity_curve);
    result.equity_curve_timestamps = std::move(equity_curve_timestamps);
    return result;
}

}  // namespace

// The quiet constructor sets everything up without the Info event; the public constructor and
// with_initial_capital both build through it. The equity curve starts with one point, the initial
// capital, and the level-exit rate starts equal to the commission.
BaseTradingEngine::BaseTradingEngine(Quiet, double initial_capital, double commission, double slippage,
                                     double contract_size, bool enable_dynamic_tp_sl,
                                     std::optional<ExitController> exit_controller)
    : exit_controller_(std::move(exit_controller)),
      equity_curve_{initial_capital},
      initial_capital_(initial_capital),
      commission_(commission),
      level_exit_commission_(commission),
      slippage_(slippage),
      contract_size_(contract_size),
      enable_dynamic_tp_sl_(enable_dynamic_tp_sl),
      current_capital_(initial_capital) {}

BaseTradingEngine::BaseTradingEngine(double initial_capital, double commission, double slippage,
                                     double contract_size, bool enable_dynamic_tp_sl,
                                     std::optional<ExitController> exit_controller)
    : BaseTradingEngine(Quiet{}, initial_capital, commission, slippage, contract_size, enable_dynamic_tp_sl,
                        std::move(exit_controller)) {
    events::emit(events::Level::Info, event_target, [&] {
        return concat(std::string_view("Initializing BaseTradingEngine with capital: "), number_text(initial_capital),
                      std::string_view(", commission: "), number_text(commission),
                      std::string_view(", slippage: "), number_text(slippage));
    });
}

// Keeps the rates, slippage, contract size, dynamic-level switch and exit controller, with a new
// capital; it builds through the quiet constructor, so no Info event is emitted.
BaseTradingEngine BaseTradingEngine::with_initial_capital(double initial_capital) const {
    return BaseTradingEngine(Quiet{}, initial_capital, commission_, slippage_, contract_size_, enable_dynamic_tp_sl_,
                             exit_controller_);
}

// Run state goes back to the start; the settings (rates, slippage, contract size, exit controller)
// stay. The curve is refilled with the initial capital so it matches what the constructor leaves.
void BaseTradingEngine::reset() {
    events::emit(events::Level::Debug, event_target, [] { return std::string("Resetting engine state"); });
    current_capital_ = initial_capital_;
    realized_pnl_ = 0.0;
    trades_.clear();
    equity_curve_.clear();
    equity_curve_.push_back(initial_capital_);
    equity_curve_timestamps_.clear();
    current_bar_ = 0;
    position_ = Position{};
    intrabar_groups_.clear();
    exit_statistics_ = ExitStatistics{};
}

bool BaseTradingEngine::open_position(const EnhancedSignal& signal, std::int64_t timestamp, double high, double low,
                                      double close) {
    // Only signal 1 (long) and -1 (short) open a position; any other value leaves the position
    // untouched and returns false.
    const bool is_long = signal.signal == 1;
    if (!is_long && signal.signal != -1) return false;
    // The entry is the bar's close, with no slippage.
    const double entry = close;

    // A level on the losing side of the entry would book an instant profit: drop it.
    std::optional<double> stop_loss = signal.stop_loss;
    // For a long the stop must lie below the entry, for a short above; equal counts as the wrong
    // side, so a long entry at 100 with a stop of 100 loses its stop.
    if (stop_loss && !(is_long ? *stop_loss < entry : *stop_loss > entry)) {
        warn_dropped_level(is_long ? long_stop_loss_text : short_stop_loss_text, *stop_loss, entry);
        stop_loss.reset();
    }
    std::optional<double> take_profit = signal.take_profit;
    // The take profit must lie above a long entry and below a short one, equal again dropped.
    if (take_profit && !(is_long ? *take_profit > entry : *take_profit < entry)) {
        warn_dropped_level(is_long ? long_take_profit_text : short_take_profit_text, *take_profit, entry);
        take_profit.reset();
    }

    // Only when neither level is left, whether never given or dropped: the take profit sits two
    // bar ranges away and the stop one range. A long at 100 on a bar from 98 to 103 has range 5,
    // so TP 110 and SL 95.
    if (!stop_loss && !take_profit && enable_dynamic_tp_sl_) {
        const double range = high - low;
        take_profit = is_long ? entry + 2.0 * range : entry - 2.0 * range;
        stop_loss = is_long ? entry - range : entry + range;
    }

    position_.side = is_long ? "long" : "short";
    position_.direction = is_long ? 1 : -1;
    position_.entry_price = entry;
    position_.entry_time = timestamp;
    // The quantity is always the contract size.
    position_.quantity = contract_size_;
    position_.take_profit = take_profit;
    position_.stop_loss = stop_loss;
    return true;
}

std::optional<TradeResult> BaseTradingEngine::close_position(std::int64_t time, ExitReason reason, double price) {
    // Flat means nothing to close; no fee rate or slippage is applied.
    if (position_.direction == 0) return std::nullopt;
    const double entry_rate = commission_;
    const double exit_rate = is_level_exit(reason) ? level_exit_commission_ : commission_;
    // Levels fill exactly; every other exit fills worse by the slippage.
    const double fill =
        is_level_exit(reason) ? price : (position_.direction == 1 ? price - slippage_ : price + slippage_);
    events::emit(events::Level::Debug, event_target, [&] {
        return concat(std::string_view("Closing position: price="), number_text(fill), std::string_view(", reason="),
                      exit_reason_name(reason), std::string_view(", entry_fee="), number_text(entry_rate),
                      std::string_view(", exit_fee="), number_text(exit_rate));
    });
    return close_into_trade(position_, time, reason, fill, entry_rate, exit_rate);
}

std::optional<TradeResult> BaseTradingEngine::close_into_trade(Position& position, std::int64_t exit_time,
                                                               ExitReason reason, double exit_price,
                                                               double entry_fee_rate, double exit_fee_rate) {
    if (position.side == "none") return std::nullopt;
    const double entry = position.entry_price;
    const double quantity = position.quantity;
    // fee = a/100 × Q × E + b/100 × Q × X
    const double fee = entry_fee_rate / 100.0 * quantity * entry + exit_fee_rate / 100.0 * quantity * exit_price;
    // pnl = ±(X − E) × Q − fee
    double pnl = 0.0;
    // Long, E 100, X 110, Q 2, both rates 0.1: fee = 0.2 + 0.22 = 0.42, pnl = 10 × 2 − 0.42 =
    // 19.58, returns = 19.58 / 200 × 100 = 9.79. A side other than long or short leaves pnl at 0
    // while the fee is still recorded.
    if (position.side == "long") {
        pnl = (exit_price - entry) * quantity - fee;
    } else if (position.side == "short") {
        pnl = (entry - exit_price) * quantity - fee;
    }
    // returns = pnl / (Q × E) × 100, 0 for a zero entry value
    const double entry_value = quantity * entry;
    const double returns = entry_value == 0.0 ? 0.0 : pnl / entry_value * 100.0;

    TradeResult trade;
    trade.entry_time = position.entry_time;
    trade.exit_time = exit_time;
    trade.entry_price = entry;
    trade.exit_price = exit_price;
    // The side is moved out rather than copied, since the position is overwritten with Position{}
    // below.
    trade.side = std::move(position.side);
    trade.pnl = pnl;
    trade.returns = returns;
    trade.exit_reason = reason;
    trade.contract_size = 1.0;
    trade.quantity = quantity;
    trade.commission_amount = fee;
    trade.take_profit = position.take_profit;
    trade.stop_loss = position.stop_loss;
    // The position passed in is cleared here, so a caller passing position_ is left flat.
    position = Position{};
    return trade;
}

// Unrealized profit at price, scaled by multiplier: long 2 at 100, price 103, multiplier 1 gives
// 6; a side that is neither long nor short gives 0.
double BaseTradingEngine::mark_to_market(const Position& position, double price, double multiplier) {
    if (position.side == "long") return multiplier * (price - position.entry_price) * position.quantity;
    if (position.side == "short") return multiplier * (position.entry_price - price) * position.quantity;
    return 0.0;
}

void BaseTradingEngine::record_trade(TradeResult trade) {
    // Capital is recomputed from the running sum rather than adjusted by the trade, so it equals
    // the initial capital plus all booked pnl.
    realized_pnl_ += trade.pnl;
    current_capital_ = initial_capital_ + realized_pnl_;
    trades_.push_back(std::move(trade));
}

void BaseTradingEngine::reserve_equity(std::size_t points) {
    // Grows the capacity by points beyond what is already held, so repeated calls add up.
    equity_curve_.reserve(equity_curve_.size() + points);
    equity_curve_timestamps_.reserve(equity_curve_timestamps_.size() + points);
}

std::optional<std::int64_t> BaseTradingEngine::intrabar_exit_time(std::span<const Bar> main_bars) const {
    // No position or no main bars gives no time.
    if (position_.direction == 0 || main_bars.empty()) return std::nullopt;
    // The bar spacing comes from the first two main bars; a single bar assumes 3600. Saturating
    // arithmetic keeps extreme timestamps from overflowing.
    const std::int64_t interval =
        main_bars.size() == 1 ? 3600 : saturating_sub(main_bars[1].timestamp, main_bars[0].timestamp);
    const std::int64_t last = main_bars.back().timestamp;
    // With intrabar groups the exit is the last intrabar bar's time, or one interval after the
    // last main bar when the last group is empty.
    if (!intrabar_groups_.empty()) {
        const std::vector<Bar>& last_group = intrabar_groups_.back();
        return last_group.empty() ? saturating_add(last, interval) : last_group.back().timestamp;
    }
    // A position opened on the last main bar exits a sixtieth of the interval later, so the exit
    // follows the entry: an interval of 3600 moves it by 60.
    return last == position_.entry_time ? saturating_add(last, interval / 60) : last;
}

BacktestResult BaseTradingEngine::generate_backtest_result(bool include_open_position,
                                                           std::optional<PricePoint> last_price_point) const {
    // The open position is listed only when asked for, when one is open, and when a price to value
    // it at is given.
    const bool list_open_position = include_open_position && position_.direction != 0 && last_price_point;
    auto trades = reserved_vector<TradeResult>(trades_.size() + (list_open_position ? 1 : 0));
    trades.assign(trades_.begin(), trades_.end());

    if (list_open_position) {
        // The open position valued as if closed at the point without slippage:
        // gross = ±(P − E) × Q, fee = r/100 × Q × E + r/100 × Q × P, returns = gross / (Q × E).
        const double entry = position_.entry_price;
        const double quantity = position_.quantity;
        const double price = last_price_point->price;
        const double gross =
            position_.direction == 1 ? (price - entry) * quantity : (entry - price) * quantity;
        const double fee = commission_ / 100.0 * quantity * entry + commission_ / 100.0 * quantity * price;
        const double entry_value = quantity * entry;

        TradeResult open;
        open.entry_time = position_.entry_time;
        open.exit_time = last_price_point->timestamp;
        open.entry_price = entry;
        open.exit_price = price;
        open.side = position_.side;
        open.pnl = gross - fee;
        open.returns = entry_value == 0.0 ? 0.0 : gross / entry_value;
        // The method is const: the open position appears only in the result, and the engine's
        // trades and capital stay as they were.
        open.exit_reason = ExitReason::Signal;
        open.contract_size = contract_size_;
        open.quantity = quantity;
        open.commission_amount = fee;
        open.take_profit = position_.take_profit;
        open.stop_loss = position_.stop_loss;
        trades.push_back(std::move(open));
    }

    // The result's copies of the curve come out of the metrics' pass over it.
    CurveCopy curve;
    // The engine's curve vectors are only read here; the result takes the copies left in curve.
    PerformanceMetrics performance =
        calculate_metrics(trades, equity_curve_, equity_curve_timestamps_, initial_capital_, &curve);
    // The final capital is current_capital_, which leaves out the listed open position's profit.
    return finish_result(initial_capital_, current_capital_, std::move(trades), std::move(curve.equity_curve),
                         std::move(curve.equity_curve_timestamps), std::move(performance));
}

// For callers that built the trades and curve themselves: calculate_metrics reads the vectors
// first, then they are moved into the result.
BacktestResult assemble_backtest_result(double initial_capital, double final_capital, LargeVector<TradeResult> trades,
                                        LargeVector<double> equity_curve,
                                        LargeVector<std::int64_t> equity_curve_timestamps) {
    PerformanceMetrics performance =
        calculate_metrics(trades, equity_curve, equity_curve_timestamps, initial_capital);
    return finish_result(initial_capital, final_capital, std::move(trades), std::move(equity_curve),
                         std::move(equity_curve_timestamps), std::move(performance));
}

}  // namespace vyr

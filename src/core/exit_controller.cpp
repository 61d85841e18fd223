#include "core/exit_controller.hpp"

namespace vyr {
namespace {

// Hour of the UTC day of a millisecond timestamp, read as an unsigned count (so a negative
// time is taken with the same 64 bits).
std::uint64_t utc_hour_of_millis(std::int64_t timestamp) noexcept {
    return static_cast<std::uint64_t>(timestamp) / 1000 / 3600 % 24;
}

bool is_night(std::uint64_t hour, std::uint64_t start, std::uint64_t end) noexcept {
    if (start <= end) return start <= hour && hour < end;
    return hour >= start || hour < end;  // the window wraps past midnight
}

// Whole minutes between two millisecond timestamps, truncated toward zero. The difference
// is taken in 128 bits, so timestamps far apart cannot overflow.
__int128 minutes_between(std::int64_t from, std::int64_t to) noexcept {
    return (static_cast<__int128>(to) - static_cast<__int128>(from)) / 60000;
}

// Open profit in percent of the entry value, signed in the position's favour:
// p = P / (entry × quantity × contract_size) × 100, P = ±(price − entry) × quantity × contract_size.
double profit_percent(const Position& position, double price, double contract_size) noexcept {
    const double entry = position.entry_price;
    const double quantity = position.quantity;
    double profit = 0.0;
    if (position.side == "long") {
        profit = (price - entry) * quantity * contract_size;
    } else if (position.side == "short") {
        profit = (entry - price) * quantity * contract_size;
    }
    return profit / (entry * quantity * contract_size) * 100.0;
}

}  // namespace

ExitRules ExitRules::hold_bars_only(std::uint64_t bars) {
    ExitRules rules;
    rules.hold_bars = bars;
    return rules;
}

ExitRules ExitRules::day_trading_rules(std::uint64_t hold_bars, std::int64_t max_hold_minutes) {
    ExitRules rules;
    rules.hold_bars = hold_bars;
    rules.max_hold_minutes = max_hold_minutes;
    rules.exit_at_night = true;
    rules.max_drawdown_percent = 5.0;
    return rules;
}

std::optional<ExitReason> check_exit_rules(const ExitController& controller, const Position& position,
                                           const Bar& bar, double price, double contract_size) {
    if (position.side == "none") return std::nullopt;
    const ExitRules& rules = controller.rules;

    if (rules.hold_bars && controller.bars_held >= *rules.hold_bars) return ExitReason::MaxBarsReached;

    if (rules.max_hold_minutes &&
        minutes_between(controller.entry_time, bar.timestamp) >= *rules.max_hold_minutes) {
        return ExitReason::MaxTimeReached;
    }

    if (rules.exit_at_night.value_or(false)) {
        const std::uint64_t start = rules.night_start_hour.value_or(default_night_start_hour);
        const std::uint64_t end = rules.night_end_hour.value_or(default_night_end_hour);
        if (is_night(utc_hour_of_millis(bar.timestamp), start, end)) return ExitReason::NightExit;
    }

    if (rules.max_drawdown_percent || rules.min_profit_percent) {
        const double p = profit_percent(position, price, contract_size);
        // NaN compares false, so a NaN price or threshold never closes.
        if (rules.max_drawdown_percent && -*rules.max_drawdown_percent >= p) return ExitReason::MaxDrawdown;
        if (rules.min_profit_percent && p >= *rules.min_profit_percent) return ExitReason::MinProfitReached;
    }
    return std::nullopt;
}

void ExitStatistics::record_exit(ExitReason reason) noexcept {
    ++total_exits;
    switch (reason) {
        case ExitReason::Signal: ++signal_exits; break;
        case ExitReason::MaxBarsReached: ++max_bars_exits; break;
        case ExitReason::MaxTimeReached: ++max_time_exits; break;
        case ExitReason::NightExit: ++night_exits; break;
        case ExitReason::MaxDrawdown: ++drawdown_exits; break;
        case ExitReason::MinProfitReached: ++profit_exits; break;
        default: break;
    }
}

}  // namespace vyr

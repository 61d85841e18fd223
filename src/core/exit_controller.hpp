// Exit rules (bars or minutes held, night window, drawdown and profit limits), the
// controller that applies them to an open position, and the exit counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/record_fields.hpp"
#include "core/types.hpp"

namespace vyr {

using CustomRules = std::unordered_map<std::string, double>;

inline constexpr std::uint32_t default_night_start_hour = 22;
inline constexpr std::uint32_t default_night_end_hour = 6;

// Optional limits on an open position; an absent limit never closes it.
struct ExitRules {
    std::optional<std::uint64_t> hold_bars;
    std::optional<bool> exit_at_night;  // only a present true enables the night rule
    std::optional<std::int64_t> max_hold_minutes;
    std::optional<std::uint32_t> night_start_hour = default_night_start_hour;  // absent: 22
    std::optional<std::uint32_t> night_end_hour = default_night_end_hour;      // absent: 6
    std::optional<double> max_drawdown_percent;
    std::optional<double> min_profit_percent;
    std::optional<CustomRules> custom_rules;  // kept and copied, read by no decision

    static ExitRules hold_bars_only(std::uint64_t bars);
    static ExitRules day_trading_rules(std::uint64_t hold_bars, std::int64_t max_hold_minutes);

    friend bool operator==(const ExitRules&, const ExitRules&) = default;
};

// Rules plus the state of the open position they are measured against. The bar loop
// that owns a controller sets bars_held to 0 and entry_time at each opening, and adds 1
// to bars_held at every later bar of the open position before asking check_exit_rules.
struct ExitController {
    ExitRules rules;
    std::uint64_t bars_held = 0;
    std::int64_t entry_time = 0;  // bar timestamp of the entry; the rules read it as milliseconds

    ExitController() = default;
    explicit ExitController(ExitRules initial_rules) : rules(std::move(initial_rules)) {}

    // A controller without limits: its decision never names an exit.
    static ExitController empty() { return ExitController{}; }

    const ExitRules& get_rules() const { return rules; }
    // Keeps bars_held and entry_time.
    void update_rules(ExitRules new_rules) { rules = std::move(new_rules); }

    friend bool operator==(const ExitController&, const ExitController&) = default;
};

// The first rule that closes the position at this bar, tested in the order bars, minutes,
// night, drawdown, profit; nullopt when the position is flat or no rule holds. `price` is
// the price the profit is measured at (the engine passes the bar's close).
std::optional<ExitReason> check_exit_rules(const ExitController& controller, const Position& position,
                                           const Bar& bar, double price, double contract_size);

// Seven exit counters, in the order Python shows them.
struct ExitStatistics {
    std::uint64_t total_exits = 0;
    std::uint64_t max_bars_exits = 0;
    std::uint64_t max_time_exits = 0;
    std::uint64_t night_exits = 0;
    std::uint64_t drawdown_exits = 0;
    std::uint64_t profit_exits = 0;
    std::uint64_t signal_exits = 0;

    // Adds 1 to total_exits and to the reason's own counter where it has one (Signal and
    // the five rule reasons; TakeProfit, StopLoss, EndOfData, StrategyExit, None have none).
    void record_exit(ExitReason reason) noexcept;

    friend bool operator==(const ExitStatistics&, const ExitStatistics&) = default;
};

}  // namespace vyr

template <>
struct vyr::RecordFields<vyr::ExitRules> {
    static constexpr std::string_view name = "ExitRules";
    static constexpr auto fields = std::tuple{
        field("hold_bars", &ExitRules::hold_bars),
        field("exit_at_night", &ExitRules::exit_at_night),
        field("max_hold_minutes", &ExitRules::max_hold_minutes),
        field("night_start_hour", &ExitRules::night_start_hour),
        field("night_end_hour", &ExitRules::night_end_hour),
        field("max_drawdown_percent", &ExitRules::max_drawdown_percent),
        field("min_profit_percent", &ExitRules::min_profit_percent),
        field("custom_rules", &ExitRules::custom_rules),
    };
};

template <>
struct vyr::RecordFields<vyr::ExitStatistics> {
    static constexpr std::string_view name = "ExitStatistics";
    static constexpr auto fields = std::tuple{
        field("total_exits", &ExitStatistics::total_exits),
        field("max_bars_exits", &ExitStatistics::max_bars_exits),
        field("max_time_exits", &ExitStatistics::max_time_exits),
        field("night_exits", &ExitStatistics::night_exits),
        field("drawdown_exits", &ExitStatistics::drawdown_exits),
        field("profit_exits", &ExitStatistics::profit_exits),
        field("signal_exits", &ExitStatistics::signal_exits),
    };
};

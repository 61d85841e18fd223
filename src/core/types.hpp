// Trading records shared by every subsystem: plain value types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/large_allocator.hpp"

namespace vyr {

struct Bar {
    std::int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

struct EnhancedSignal {
    std::int32_t signal = 0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;

    [[nodiscard]] bool has_tp_sl() const { return take_profit.has_value() || stop_loss.has_value(); }
};

// A signal given as a 64-bit value keeps its low 32 bits.
[[nodiscard]] constexpr std::int32_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

enum class ExitReason : std::uint8_t {
    None = 0,
    TakeProfit = 1,
    StopLoss = 2,
    Signal = 3,
    EndOfData = 4,
    StrategyExit = 5,
    MaxBarsReached = 6,
    MaxTimeReached = 7,
    NightExit = 8,
    MaxDrawdown = 9,
    MinProfitReached = 10,
};

inline constexpr std::size_t exit_reason_count = 11;

inline constexpr std::array<std::string_view, exit_reason_count> exit_reason_names{
    "None",         "TakeProfit",     "StopLoss",       "Signal",    "EndOfData",  "StrategyExit",
    "MaxBarsReached", "MaxTimeReached", "NightExit", "MaxDrawdown", "MinProfitReached",
};

// Member name of an exit reason ("TakeProfit"); values outside the enumeration never occur.
[[nodiscard]] inline std::string_view exit_reason_name(ExitReason reason) {
    return exit_reason_names[static_cast<std::size_t>(reason) % exit_reason_count];
}

struct TradeResult {
    std::int64_t entry_time = 0;
    std::int64_t exit_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    std::string side;
    double pnl = 0.0;
    double returns = 0.0;
    ExitReason exit_reason = ExitReason::None;
    double contract_size = 1.0;
    double quantity = 0.0;
    double commission_amount = 0.0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;

    // 1 for "long", -1 for "short", 0 for any other side text.
    [[nodiscard]] std::int32_t direction() const { return side == "long" ? 1 : side == "short" ? -1 : 0; }
};

struct Position {
    std::string side = "none";
    std::int32_t direction = 0;
    double entry_price = 0.0;
    std::int64_t entry_time = 0;
    double quantity = 0.0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;

    [[nodiscard]] bool is_open() const { return side != "none"; }
};

struct DailyReturn {
    std::string date;
    double return_pct = 0.0;
};

struct BacktestDrawdownPoint {
    std::int64_t timestamp = 0;
    double drawdown = 0.0;
};

using MetricMap = std::unordered_map<std::string, double>;

struct BacktestResult {
    double initial_capital = 0.0;
    double final_capital = 0.0;
    double total_return = 0.0;
    std::uint64_t total_trades = 0;
    std::uint64_t winning_trades = 0;
    std::uint64_t losing_trades = 0;
    LargeVector<double> equity_curve;
    LargeVector<std::int64_t> equity_curve_timestamps;
    LargeVector<TradeResult> trades;
    MetricMap metrics;
    MetricMap trade_analysis;
    double total_commission = 0.0;
    LargeVector<BacktestDrawdownPoint> drawdown_series;
    LargeVector<DailyReturn> daily_returns;
};

struct StrategyResult {
    std::string name;
    BacktestResult result;
};

struct MultiStrategyResult {
    std::vector<StrategyResult> strategies;
    BacktestResult portfolio_result;
};

}  // namespace vyr

// The weighted multi-strategy portfolio: each strategy runs the signal-driven loop on an
// engine of its own that starts with its weight's share of the capital, and the runs are
// joined into one portfolio result in the money of the whole capital.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base_engine.hpp"
#include "core/types.hpp"

namespace vyr {

enum class MultiStrategyError : std::uint8_t {
    LengthMismatch,  // names or weights not one per strategy
};

std::string_view multi_strategy_error_text(MultiStrategyError error) noexcept;

// "Strategy_" followed by k + 1, for k = first .. count - 1.
std::vector<std::string> default_strategy_names(std::size_t first, std::size_t count);

// Copies of the trades with pnl multiplied by the weight; every other field, the
// commission included, unchanged.
LargeVector<TradeResult> weight_strategy_trades(std::span<const TradeResult> trades, double weight);

// Joins the strategies' runs, in strategy order, into the portfolio.
class PortfolioRun {
public:
    // Names default to "Strategy_1" .. "Strategy_<count>", weights to 1 / count each; given
    // weights are used as they are (not normalised). LengthMismatch when either list does
    // not hold `count` entries.
    static std::expected<PortfolioRun, MultiStrategyError> prepare(const BaseTradingEngine& base, std::size_t count,
                                                                   std::optional<std::vector<std::string>> names,
                                                                   std::optional<std::vector<double>> weights);

    std::size_t size() const { return names_.size(); }
    const std::vector<std::string>& names() const { return names_; }
    const std::vector<double>& weights() const { return weights_; }

    // The engine of the next strategy: a copy of the base engine as it was at prepare
    // (parameters and exit controller) with initial capital weight × the base's capital.
    BaseTradingEngine next_engine() const;

    // Joins the result of the next strategy's run: its StrategyResult, its trades with pnl
    // weighted, and its equity curve. Portfolio point j gains weight × (the run's point j −
    // its initial capital), the weighted profit so far, on top of the whole capital; past the
    // end of its curve a run counts with its last point. The portfolio timestamps are those
    // of the longest run.
    void join(BacktestResult result);

    // The strategy results and the portfolio result: initial capital the base's, final the
    // base's plus each run's weighted final profit (so the weighted profit of every trade,
    // end-of-data closes included).
    MultiStrategyResult finish() &&;

private:
    PortfolioRun(const BaseTradingEngine& base, std::vector<std::string> names, std::vector<double> weights);

    BaseTradingEngine settings_;  // the base's parameters and exit controller, without its run
    std::vector<std::string> names_;
    std::vector<double> weights_;
    std::vector<StrategyResult> strategies_;
    LargeVector<TradeResult> trades_;
    LargeVector<double> equity_curve_;
    LargeVector<std::int64_t> equity_curve_timestamps_;
    double settled_value_;  // capital + the joined runs' weighted last-point profits
    double final_capital_;  // capital + the joined runs' weighted final profits
};

}  // namespace vyr

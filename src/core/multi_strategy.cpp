/*
 * Builds the weighted multi-strategy portfolio one run at a time: prepare settles names and
 * weights, then for each strategy in order the caller takes next_engine, runs it and hands the
 * result to join, and finish moves everything into a MultiStrategyResult. next_engine and join
 * both index weights_ by the count of strategies already joined, so each run must be joined before
 * the next engine is asked for, and at most size() runs fit. join folds every run's weighted
 * profit into one equity curve, trade list and final capital.
 */
#include "core/multi_strategy.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vyr {

namespace {

// Indexed by the enum's value, so the entries must follow MultiStrategyError's order.
constexpr std::array<std::string_view, 1> error_texts{
    "Strategies, names, and weights must have the same length",
};

}  // namespace

std::string_view multi_strategy_error_text(MultiStrategyError error) noexcept {
    return error_texts[static_cast<std::size_t>(error)];
}

std::vector<std::string> default_strategy_names(std::size_t first, std::size_t count) {
    std::vector<std::string> names;
    // The reserve happens only when first < count, so count - first cannot wrap; otherwise the
    // result is empty.
    if (first < count) names.reserve(count - first);
    // e.g. first 2 and count 4 give Strategy_3 and Strategy_4.
    for (std::size_t k = first; k < count; ++k) names.push_back("Strategy_" + std::to_string(k + 1));
    return names;
}

LargeVector<TradeResult> weight_strategy_trades(std::span<const TradeResult> trades, double weight) {
    LargeVector<TradeResult> weighted(trades.begin(), trades.end());
    for (TradeResult& trade : weighted) trade.pnl *= weight;
    return weighted;
}

std::expected<PortfolioRun, MultiStrategyError> PortfolioRun::prepare(const BaseTradingEngine& base,
                                                                      std::size_t count,
                                                                      std::optional<std::vector<std::string>> names,
                                                                      std::optional<std::vector<double>> weights) {
    std::vector<std::string> chosen_names = names ? std::move(*names) : default_strategy_names(0, count);
    std::vector<double> chosen_weights =
        weights ? std::move(*weights) : std::vector<double>(count, 1.0 / static_cast<double>(count));
    if (chosen_names.size() != count || chosen_weights.size() != count) {
        return std::unexpected(MultiStrategyError::LengthMismatch);
    }
    return PortfolioRun(base, std::move(chosen_names), std::move(chosen_weights));
}

PortfolioRun::PortfolioRun(const BaseTradingEngine& base, std::vector<std::string> names, std::vector<double> weights)
    : settings_(base.with_initial_capital(base.initial_capital())),
      names_(std::move(names)),
      weights_(std::move(weights)),
      settled_value_(settings_.initial_capital()),
      final_capital_(settings_.initial_capital()) {
    strategies_.reserve(names_.size());
}

BaseTradingEngine PortfolioRun::next_engine() const {
    return settings_.with_initial_capital(weights_[strategies_.size()] * settings_.initial_capital());
}

void PortfolioRun::join(BacktestResult result) {
    const std::size_t i = strategies_.size();
    const double weight = weights_[i];

    LargeVector<TradeResult> weighted = weight_strategy_trades(result.trades, weight);
    trades_.insert(trades_.end(), std::make_move_iterator(weighted.begin()), std::make_move_iterator(weighted.end()));

    // point j = C + Σ over the runs of w × (their point j, or their last point past their end − their start)
    const LargeVector<double>& curve = result.equity_curve;
    const double start = result.initial_capital;
    const auto profit = [&](double value) { return weight * (value - start); };
    if (!curve.empty()) {
        // e.g. weight 0.5, start 500, a portfolio curve of 3 points and a run curve {500, 600}:
        // point 0 gains 0, point 1 gains 50, point 2 gains the last 50, and settled_value_ rises
        // by 50.
        const std::size_t shared = std::min(curve.size(), equity_curve_.size());
        for (std::size_t j = 0; j < shared; ++j) equity_curve_[j] += profit(curve[j]);
        equity_curve_.reserve(curve.size());
        // Points past the current portfolio length start from settled_value_, so earlier shorter
        // runs count there with their last point.
        for (std::size_t j = shared; j < curve.size(); ++j) equity_curve_.push_back(settled_value_ + profit(curve[j]));
        const double last = profit(curve.back());
        for (std::size_t j = curve.size(); j < equity_curve_.size(); ++j) equity_curve_[j] += last;
        settled_value_ += last;
    }
    // This uses the run's final_capital, not the last point of its curve.
    final_capital_ += profit(result.final_capital);
    // The runs share the bars, so the longest run's timestamps cover every other's.
    if (result.equity_curve_timestamps.size() > equity_curve_timestamps_.size()) {
        equity_curve_timestamps_ = result.equity_curve_timestamps;
    }

    // Pushed last, because strategies_.size() is the index read above and by next_engine.
    strategies_.push_back(StrategyResult{names_[i], std::move(result)});
}

// The && qualifier lets the members be moved out; the run must not be used afterwards.
MultiStrategyResult PortfolioRun::finish() && {
    MultiStrategyResult out;
    out.strategies = std::move(strategies_);
    out.portfolio_result = assemble_backtest_result(settings_.initial_capital(), final_capital_, std::move(trades_),
                                                    std::move(equity_curve_), std::move(equity_curve_timestamps_));
    return out;
}

}  // namespace vyr

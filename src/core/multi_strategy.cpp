#include "core/multi_strategy.hpp"

#include <array>
#include <utility>

namespace vyr {

namespace {

constexpr std::array<std::string_view, 1> error_texts{
    "Strategies, names, and weights must have the same length",
};

}  // namespace

std::string_view multi_strategy_error_text(MultiStrategyError error) noexcept {
    return error_texts[static_cast<std::size_t>(error)];
}

std::vector<std::string> default_strategy_names(std::size_t first, std::size_t count) {
    std::vector<std::string> names;
    if (first < count) names.reserve(count - first);
    for (std::size_t k = first; k < count; ++k) names.push_back("Strategy_" + std::to_string(k + 1));
    return names;
}

std::vector<TradeResult> weight_strategy_trades(std::span<const TradeResult> trades, double weight) {
    std::vector<TradeResult> weighted(trades.begin(), trades.end());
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
      weights_(std::move(weights)) {
    strategies_.reserve(names_.size());
}

BaseTradingEngine PortfolioRun::next_engine() const {
    return settings_.with_initial_capital(weights_[strategies_.size()] * settings_.initial_capital());
}

void PortfolioRun::join(BacktestResult result) {
    const std::size_t i = strategies_.size();
    const double weight = weights_[i];
    const double capital = settings_.initial_capital();

    std::vector<TradeResult> weighted = weight_strategy_trades(result.trades, weight);
    trades_.insert(trades_.end(), std::make_move_iterator(weighted.begin()), std::make_move_iterator(weighted.end()));

    // point j = C + Σ over the strategies reaching j of w × (their point j − their first point)
    const std::vector<double>& curve = result.equity_curve;
    if (equity_curve_.empty()) equity_curve_timestamps_ = result.equity_curve_timestamps;
    if (!curve.empty()) {
        const double start = curve.front();
        equity_curve_.reserve(curve.size());
        for (std::size_t j = 0; j < curve.size(); ++j) {
            const double profit = weight * (curve[j] - start);
            if (j < equity_curve_.size()) {
                equity_curve_[j] += profit;
            } else {
                equity_curve_.push_back(capital + profit);
            }
        }
    }

    strategies_.push_back(StrategyResult{names_[i], std::move(result)});
}

MultiStrategyResult PortfolioRun::finish() && {
    const double capital = settings_.initial_capital();
    const double final_capital = equity_curve_.empty() ? capital : equity_curve_.back();
    MultiStrategyResult out;
    out.strategies = std::move(strategies_);
    out.portfolio_result = assemble_backtest_result(capital, final_capital, std::move(trades_),
                                                    std::move(equity_curve_), std::move(equity_curve_timestamps_));
    return out;
}

}  // namespace vyr

// Reinforcement-learning environment over several symbols at once: one engine per
// distinct symbol, each with the full initial capital, one continuous action per symbol,
// and a portfolio value that adds the symbols' gains.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base_engine.hpp"
#include "core/rl_environment.hpp"

namespace vyr {

class MultiAssetRLEnvironment {
public:
    // A symbol given more than once shares one engine and one bar series.
    explicit MultiAssetRLEnvironment(std::vector<std::string> symbols, double initial_capital = 100000.0,
                                     double commission = 0.0, double slippage = 0.0, std::uint64_t window_size = 20,
                                     RewardType reward_type = RewardType::PortfolioReturn,
                                     double reward_multiplier = 1.0, double risk_free_rate = 0.0);

    // Stores the symbol's bars, replacing earlier ones. Bars of a symbol that is not
    // traded are not kept: nothing would read them.
    void load_data(const std::string& symbol, BarSeries bars);

    // Resets every engine, moves to bar window_size and clears the returns history, then
    // checks the symbols in order (MissingSymbolData; SymbolDataTooShort when a symbol has
    // fewer than window_size + 2 bars, too few for one step); those changes stand when a
    // check fails.
    [[nodiscard]] std::expected<std::vector<double>, RlFailure> reset();

    // One continuous action per symbol entry. Fails, changing nothing, with ActionCount,
    // MissingSymbolData, EpisodeEnded (the first symbol's bars are used up) or
    // SymbolDataTooShort (another symbol has no bar to move to).
    [[nodiscard]] std::expected<StepResult, RlFailure> step(std::span<const double> actions);

    // The reward of a return under the current history, without the multiplier.
    [[nodiscard]] double calculate_reward(double current_return) const;

    // Per symbol entry the window features (only when every symbol has the whole window),
    // then initial_capital / 100000 and 0.0.
    [[nodiscard]] std::vector<double> get_observation() const;

    [[nodiscard]] GraphObservation get_graph_observation() const;

    [[nodiscard]] const std::vector<std::string>& symbols() const { return symbols_; }
    [[nodiscard]] const BaseTradingEngine& engine(const std::string& symbol) const;
    [[nodiscard]] std::uint64_t current_step() const { return current_step_; }
    [[nodiscard]] const ReturnStats& returns_history() const { return returns_history_; }
    [[nodiscard]] double risk_free_rate() const { return risk_free_rate_; }

private:
    struct Asset {
        BaseTradingEngine engine;
        std::optional<BarSeries> bars;  // absent until loaded
    };

    // Asset of the symbol entry i.
    [[nodiscard]] Asset& asset(std::size_t i) { return assets_[asset_of_[i]]; }
    [[nodiscard]] const Asset& asset(std::size_t i) const { return assets_[asset_of_[i]]; }
    // initial_capital + Σ over symbol entries of each engine's gain, marking every engine at `bar`.
    [[nodiscard]] MarkedEquity mark_portfolio(std::uint64_t bar);
    [[nodiscard]] bool windows_available() const;

    std::vector<std::string> symbols_;
    std::vector<std::size_t> asset_of_;  // per symbol entry, its index in assets_
    std::vector<Asset> assets_;          // one per distinct symbol, in order of first appearance
    std::unordered_map<std::string, std::size_t> asset_index_;
    ReturnStats returns_history_;  // step returns since the last reset
    std::uint64_t current_step_ = 0;
    std::uint64_t window_size_;
    double reward_multiplier_;
    double risk_free_rate_;  // kept; no reward of this environment reads it
    double initial_capital_;
    RewardType reward_type_;
};

}  // namespace vyr

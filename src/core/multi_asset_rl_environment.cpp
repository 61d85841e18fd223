/*
 * Implements the multi-asset environment: each symbol entry maps through asset_of_ to one engine
 * and one optional bar series per distinct symbol, set up in the constructor and filled by
 * load_data. A successful reset is needed before step, because mark_portfolio dereferences every
 * entry's bars. Each step marks all engines at the current bar, moves each engine toward the
 * position its action asks for at that bar, advances the step, marks again at the next bar, and
 * turns the change in portfolio value into a return that feeds returns_history_ and the reward.
 * Observations read the windows that end just before current_step_.
 */
#include "core/multi_asset_rl_environment.hpp"

#include <cmath>
#include <utility>

namespace vyr {
namespace {

// Neither a risk-free term nor a volatility penalty.
constexpr RewardTerms plain_terms{0.0, false};

}  // namespace

MultiAssetRLEnvironment::MultiAssetRLEnvironment(std::vector<std::string> symbols, double initial_capital,
                                                 double commission, double slippage, std::uint64_t window_size,
                                                 RewardType reward_type, double reward_multiplier,
                                                 double risk_free_rate)
    : symbols_(std::move(symbols)),
      window_size_(window_size),
      reward_multiplier_(reward_multiplier),
      risk_free_rate_(risk_free_rate),
      initial_capital_(initial_capital),
      reward_type_(reward_type) {
    // asset_of_ gets one slot per symbol entry, duplicates included, so its size always equals
    // symbols_.size(), while assets_ grows only on a first appearance.
    asset_of_.reserve(symbols_.size());
    for (const std::string& symbol : symbols_) {
        // A repeated symbol gets a new engine in place of the one made for it before.
        BaseTradingEngine engine(initial_capital, commission, slippage, 1.0, false, std::nullopt);
        // try_emplace keeps the first index for a repeated symbol; e.g. symbols {A, B, A} give
        // assets_ of size 2 and asset_of_ {0, 1, 0}.
        const auto [it, inserted] = asset_index_.try_emplace(symbol, assets_.size());
        if (inserted) {
            assets_.push_back(Asset{std::move(engine), std::nullopt});
        } else {
            assets_[it->second].engine = std::move(engine);
        }
        asset_of_.push_back(it->second);
    }
}

// The lookup is by name, so one load of a repeated symbol fills every entry that maps to it.
void MultiAssetRLEnvironment::load_data(const std::string& symbol, BarSeries bars) {
    if (const auto it = asset_index_.find(symbol); it != asset_index_.end()) {
        assets_[it->second].bars = std::move(bars);
    }
}

// at throws std::out_of_range for a symbol that was not given to the constructor.
const BaseTradingEngine& MultiAssetRLEnvironment::engine(const std::string& symbol) const {
    return assets_[asset_index_.at(symbol)].engine;
}

std::expected<std::vector<double>, RlFailure> MultiAssetRLEnvironment::reset() {
    for (Asset& a : assets_) a.engine.reset();
    // Starting at window_size_ leaves window_size_ earlier bars for the first observation.
    current_step_ = window_size_;
    returns_history_.clear();
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const Asset& a = asset(i);
        if (!a.bars) return std::unexpected(RlFailure{RlError::MissingSymbolData, symbols_[i]});
        // The first step reads bars window_size and window_size + 1.
        const std::size_t n = a.bars->size();
        // n < 2 is tested first so the unsigned n - 2 cannot wrap; e.g. a window of 20 needs at
        // least 22 bars.
        if (n < 2 || n - 2 < window_size_) return std::unexpected(RlFailure{RlError::SymbolDataTooShort, symbols_[i]});
    }
    return get_observation();
}

// The sum starts from initial_capital_ and adds each entry's gain over its engine's own initial
// capital, so an engine shared by a repeated symbol counts once per entry. Overwriting each
// engine's current capital with its marked value is what get_graph_observation later reads.
MarkedEquity MultiAssetRLEnvironment::mark_portfolio(std::uint64_t bar) {
    MarkedEquity portfolio{initial_capital_, std::abs(initial_capital_)};
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        Asset& a = asset(i);
        const MarkedEquity equity = mark_equity(a.engine, (*a.bars)[bar].close);
        a.engine.set_current_capital(equity.value);
        portfolio.value += equity.value - a.engine.initial_capital();
        portfolio.magnitude += equity.magnitude + std::abs(a.engine.initial_capital());
    }
    return portfolio;
}

std::expected<StepResult, RlFailure> MultiAssetRLEnvironment::step(std::span<const double> actions) {
    if (actions.size() != symbols_.size()) return std::unexpected(RlFailure{RlError::ActionCount, {}});
    // Every symbol needs its current bar and the next one.
    const std::uint64_t s = current_step_;
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const Asset& a = asset(i);
        if (!a.bars) return std::unexpected(RlFailure{RlError::MissingSymbolData, symbols_[i]});
        // size() < 2 is checked before size() - 1 so the subtraction cannot wrap.
        if (a.bars->size() < 2 || s >= a.bars->size() - 1) {
            return std::unexpected(RlFailure{i == 0 ? RlError::EpisodeEnded : RlError::SymbolDataTooShort, symbols_[i]});
        }
    }

    // Marking before acting values the old positions at bar s, the base of this step's return.
    const MarkedEquity before = mark_portfolio(s);
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        Asset& a = asset(i);
        // Whether a position was opened matters only to an exit controller, and these engines have none.
        (void)move_to_desired(a.engine, desired_from_continuous(actions[i]), (*a.bars)[s]);
    }
    ++current_step_;
    // With no symbols there is no bar to go on with.
    const bool terminated = symbols_.empty() || current_step_ >= asset(0).bars->size() - 1;
    const MarkedEquity after = mark_portfolio(current_step_);

    // r = (V_after − V_before) / max(V_before, floor); the floor is exact
    const MarkedEquity divisor = before.value > reward_floor ? before : MarkedEquity{reward_floor, 0.0};
    // e.g. before 100000 and after 101000 give r = 0.01 when 100000 is above reward_floor.
    const double r = (after.value - before.value) / divisor.value;
    returns_history_.add(r, return_rounding_scale(r, before, after, divisor));

    StepResult result;
    // The history already holds r here; the multiplier applies only to step's reward and not to
    // calculate_reward.
    result.reward = reward_of(reward_type_, r, returns_history_, plain_terms) * reward_multiplier_;
    result.observation = get_observation();
    result.terminated = terminated;
    // portfolio_value is the value marked at the new current bar, after the actions.
    result.info.emplace_back("portfolio_value", after.value);
    return result;
}

double MultiAssetRLEnvironment::calculate_reward(double current_return) const {
    return reward_of(reward_type_, current_return, returns_history_, plain_terms);
}

bool MultiAssetRLEnvironment::windows_available() const {
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const Asset& a = asset(i);
        if (!a.bars || !window_available(a.bars->size(), current_step_, window_size_)) return false;
    }
    return true;
}

std::vector<double> MultiAssetRLEnvironment::get_observation() const {
    std::vector<double> out;
    const bool full = windows_available();
    // The reserve matches the full layout, the windows of every symbol entry plus the two scalars,
    // or just the two scalars without full windows.
    out.reserve(full ? checked_length(checked_length(5, window_size_, 0), symbols_.size(), 2) : 2);
    if (full) {
        for (std::size_t i = 0; i < symbols_.size(); ++i) append_window(out, *asset(i).bars, current_step_, window_size_);
    }
    out.push_back(initial_capital_ / 100000.0);
    out.push_back(0.0);
    return out;
}

GraphObservation MultiAssetRLEnvironment::get_graph_observation() const {
    GraphObservation graph;
    const std::uint64_t w = window_size_;
    const std::uint64_t s = current_step_;
    const bool full = windows_available();
    if (full) {
        const std::size_t nodes = checked_length(symbols_.size(), w, 1);
        graph.x.reserve(nodes);
        graph.node_types.reserve(nodes);
        for (std::size_t i = 0; i < symbols_.size(); ++i) {
            const BarSeries& bars = *asset(i).bars;
            const double p = reference_price(bars, s);
            // Nodes cover bars s - w to s - 1 of each symbol entry, with features scaled by the
            // reference price at step s.
            for (std::uint64_t k = s - w; k < s; ++k) {
                graph.x.push_back(bar_features(bars[k], p));
                graph.node_types.push_back(0);
            }
        }
    }
    // Each distinct engine counts once here, with its capital as last set.
    double value = initial_capital_;
    for (const Asset& a : assets_) value += a.engine.current_capital() - a.engine.initial_capital();
    // The portfolio node, type 1, comes after all bar nodes, and edges are added for the symbol
    // nodes only when every window is full.
    graph.x.push_back({value / initial_capital_, 0.0, 0.0, 0.0, 0.0});
    graph.node_types.push_back(1);
    append_graph_edges(graph, full ? symbols_.size() : 0, w);
    return graph;
}

}  // namespace vyr

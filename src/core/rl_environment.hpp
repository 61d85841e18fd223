// Reinforcement-learning environment over one bar series: reset/step driven by the
// agent's desired position, observation windows, rewards and a graph view of the state.
// Positions, fees, slippage and exit rules are those of the owned BaseTradingEngine.
// The pieces both environments share (rewards, features, position changes) live here too.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/large_allocator.hpp"
#include "core/base_engine.hpp"
#include "core/exit_controller.hpp"
#include "core/types.hpp"

namespace vyr {

enum class RewardType : std::uint8_t {
    PortfolioReturn = 0,
    LogReturn = 1,
    SharpeRatio = 2,
    CalmarRatio = 3,
    RiskAdjustedReturn = 4,
};

inline constexpr std::array<std::string_view, 5> reward_type_names{
    "PortfolioReturn", "LogReturn", "SharpeRatio", "CalmarRatio", "RiskAdjustedReturn",
};

// A loaded bar series (the same type the data bridge produces, so loading moves it).
using BarSeries = LargeVector<Bar>;

// Floor of the risk terms: 2^-52. A value not above it (or NaN) becomes it.
inline constexpr double reward_floor = 2.220446049250313e-16;
[[nodiscard]] inline double floored(double value) { return value > reward_floor ? value : reward_floor; }

// Sample deviations up to this many epsilons of the returns' largest rounding scale are
// rounding. Measured spreads of steadily growing equities stay below a quarter of the scale;
// without leverage the tolerance is 16 epsilons of 1 + |r|.
inline constexpr double rounding_spread_epsilons = 8.0;

// An equity and the sum of the magnitudes of the terms it is made of; its rounding error is
// a few epsilons of the magnitude, however small the equity is against it.
struct MarkedEquity {
    double value = 0.0;
    double magnitude = 0.0;
};

// An engine's equity at `price`, whose terms are the initial capital, the realized profit and
// an open position's value at the price and at entry.
[[nodiscard]] MarkedEquity mark_equity(const BaseTradingEngine& engine, double price);

// Rounding scale of the return r = (after − before) / divisor, the divisor being the equity
// before or an exact constant (magnitude 0): r's rounding error is within a few epsilons of
// (after.magnitude + before.magnitude + |r| · divisor.magnitude) / |divisor|. Without leverage
// this is about 2 · (1 + |r|); a position worth 90 times the equity makes it about 360.
[[nodiscard]] double return_rounding_scale(double r, const MarkedEquity& before, const MarkedEquity& after,
                                           const MarkedEquity& divisor);

// Count, mean and sample deviation of the step returns, and whether they differ, updated
// in O(1) per return.
class ReturnStats {
public:
    // A return and its rounding scale (return_rounding_scale).
    void add(double value, double rounding_scale) {
        if (count_ == 0) {
            first_ = value;
        } else if (value != first_) {
            differ_ = true;
        }
        ++count_;
        const double delta = value - mean_;
        mean_ += delta / static_cast<double>(count_);
        squares_ += delta * (value - mean_);
        if (!(rounding_scale <= largest_scale_)) largest_scale_ = rounding_scale;
    }
    void clear() { *this = ReturnStats{}; }
    [[nodiscard]] std::uint64_t count() const { return count_; }
    [[nodiscard]] double mean() const { return mean_; }
    // True when the returns differ by more than rounding: some return differs from the first
    // (NaN differs from everything) and the sample deviation is not within
    // rounding_spread_epsilons × 2^-52 × the largest rounding scale.
    [[nodiscard]] bool varies() const;
    // Sum of squared deviations / (n − 1); meaningful for n ≥ 2.
    [[nodiscard]] double sample_sd() const;

private:
    std::uint64_t count_ = 0;
    double mean_ = 0.0;
    double squares_ = 0.0;  // sum of squared deviations from the mean
    double first_ = 0.0;
    double largest_scale_ = 0.0;  // largest rounding scale (NaN once a NaN came)
    bool differ_ = false;
};

// How a reward reads the returns history beyond the return itself.
struct RewardTerms {
    double risk_free_rate = 0.0;    // annual; SharpeRatio subtracts rate / 252 from the mean
    bool volatility_penalty = true;  // RiskAdjustedReturn subtracts 10 floored deviations
};

// Reward of return r: r × 100 (PortfolioReturn, CalmarRatio, RiskAdjustedReturn less its
// penalty), ln(1 + r), or the history's Sharpe ratio (0 with fewer than two returns or
// when they differ by no more than rounding, where it has no spread to divide by).
[[nodiscard]] double reward_of(RewardType type, double r, const ReturnStats& history, const RewardTerms& terms);

// Desired position from an agent's action: +1 long, −1 short, 0 flat.
// Discrete: 1 long, 2 short, anything else flat. Continuous: beyond ±0.33 (NaN is flat).
[[nodiscard]] inline std::int32_t desired_from_discrete(std::int32_t action) {
    return action == 1 ? 1 : action == 2 ? -1 : 0;
}
[[nodiscard]] inline std::int32_t desired_from_continuous(double action) {
    return action > 0.33 ? 1 : action < -0.33 ? -1 : 0;
}

// Moves the engine's position to `desired` at the bar's close: an open position on the
// other side, or any open position when flat is wanted, is closed for Signal and booked;
// then the wanted side opens without levels. True when a position was opened.
[[nodiscard]] bool move_to_desired(BaseTradingEngine& engine, std::int32_t desired, const Bar& bar);

// Five features of a bar against reference price p: open, high, low, close as p-relative
// moves, then ln(volume + 1).
using BarFeatures = std::array<double, 5>;
[[nodiscard]] inline BarFeatures bar_features(const Bar& bar, double p) {
    return {bar.open / p - 1.0, bar.high / p - 1.0, bar.low / p - 1.0, bar.close / p - 1.0, std::log(bar.volume + 1.0)};
}

// The window of bars [step − window, step) exists when all of it is loaded.
[[nodiscard]] inline bool window_available(std::size_t bar_count, std::uint64_t step, std::uint64_t window) {
    return step >= window && step <= bar_count;
}

// Close of bar step − 1; 1.0 when there is no such bar or its close is exactly 0.
[[nodiscard]] double reference_price(std::span<const Bar> bars, std::uint64_t step);

// Appends the features of the window's bars, oldest first; nothing when the window is not available.
void append_window(std::vector<double>& out, std::span<const Bar> bars, std::uint64_t step, std::uint64_t window);

// a × b + c, or std::bad_alloc when that many elements cannot be allocated.
[[nodiscard]] std::size_t checked_length(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// A graph of the state: bar nodes (type 0), then the portfolio node (type 1).
struct GraphObservation {
    std::vector<BarFeatures> x;
    std::vector<std::array<std::uint64_t, 2>> edge_index;  // [source, target]
    std::vector<std::int32_t> node_types;
};

// Edges of `blocks` windows of `window` bar nodes each (block i numbered from i · window):
// chain edges block by block, then every bar node to the portfolio node numbered
// blocks · window. With no bar nodes (blocks 0) there are none.
void append_graph_edges(GraphObservation& graph, std::uint64_t blocks, std::uint64_t window);

// Info of a step: text keys and numbers, in insertion order.
using StepInfo = std::vector<std::pair<std::string, double>>;

// One step's outcome; truncation never happens, so it is not carried.
struct StepResult {
    std::vector<double> observation;
    double reward = 0.0;
    bool terminated = false;
    StepInfo info;  // empty for the fixed answer past the end
};

enum class RlError : std::uint8_t {
    DataTooShort,        // reset with no more bars than the window
    MissingSymbolData,   // reset or step with a symbol whose bars were never loaded
    SymbolDataTooShort,  // reset with a symbol too short for one step; step past a symbol's bars
    ActionCount,         // step with another number of actions than symbols
    EpisodeEnded,        // step after the first symbol's bars are used up
};

struct RlFailure {
    RlError kind;
    std::string symbol;  // the symbol named by the message, where there is one
};

// The message of a failure, e.g. "Missing data for symbol: BTC".
[[nodiscard]] std::string rl_error_message(const RlFailure& failure);

class RLEnvironment {
public:
    explicit RLEnvironment(double initial_capital = 100000.0, double commission = 0.0, double slippage = 0.0,
                           std::uint64_t window_size = 20, std::optional<ExitController> exit_controller = std::nullopt,
                           RewardType reward_type = RewardType::PortfolioReturn, double reward_multiplier = 1.0,
                           double risk_free_rate = 0.0);

    // Replaces the bars; the episode state stays until the next reset.
    void load_data(BarSeries bars) { bars_ = std::move(bars); }

    // Resets the engine and moves to bar window_size; the observation there, or
    // DataTooShort (engine reset and step moved all the same). Keeps the returns history.
    [[nodiscard]] std::expected<std::vector<double>, RlFailure> reset();

    // True when the next step has no bar to move to (also with no bars loaded).
    [[nodiscard]] bool at_end() const { return bars_.empty() || current_step_ >= bars_.size() - 1; }

    // Takes the desired position (+1, −1, 0) at the current bar and moves one bar on.
    // Info: portfolio_value, position_size, pnl (the reward), step_return; on the last step
    // also total_return, the trade counts and the result's metrics and trade analysis, an
    // open position valued at this step's bar. Past the end: 5·window + 3 zeros, reward 0,
    // terminated, empty info; nothing changes.
    StepResult step(std::int32_t desired);

    // The reward of a return under the current history, without the multiplier.
    [[nodiscard]] double calculate_reward(double current_return) const;

    // Window features (5 per bar, when the window is available), then capital / 100000,
    // signed position quantity, and 1.0 when a position is open.
    [[nodiscard]] std::vector<double> get_observation() const;

    // The engine's result so far, an open position listed as a trade at the current bar
    // (or the last bar); the engine is not changed.
    [[nodiscard]] BacktestResult get_backtest_result() const;

    [[nodiscard]] GraphObservation get_graph_observation() const;

    [[nodiscard]] const BaseTradingEngine& engine() const { return engine_; }
    [[nodiscard]] std::uint64_t current_step() const { return current_step_; }
    [[nodiscard]] std::uint64_t window_size() const { return window_size_; }
    [[nodiscard]] const ReturnStats& returns_history() const { return returns_history_; }
    [[nodiscard]] std::span<const Bar> bars() const { return bars_; }

private:
    [[nodiscard]] std::vector<double> terminal_observation() const;

    BaseTradingEngine engine_;
    BarSeries bars_;
    ReturnStats returns_history_;  // every step return since construction
    std::uint64_t current_step_ = 0;
    std::uint64_t window_size_;
    double reward_multiplier_;
    RewardTerms terms_;
    RewardType reward_type_;
};

}  // namespace vyr

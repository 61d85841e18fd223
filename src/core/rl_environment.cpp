/*
 * Implements the single-series environment and the helpers it shares. reset places the step at
 * window_size. Each step first lets the engine exit on its rules and marks equity at the action
 * bar. It then moves the position to the desired side, advances one bar and marks equity again.
 * The return between the two marks feeds a running ReturnStats, and reward_of turns it into the
 * reward, which is then scaled by the multiplier. Observations and the graph view read the window
 * of bars before the current step, scaled by the close of bar step − 1.
 */
#include "core/rl_environment.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

namespace vyr {

// squares_ is the running sum kept by add, so two returns 0.01 and 0.03 give squares_ 0.0002 and a
// deviation of sqrt(0.0002 / 1) ≈ 0.01414.
double ReturnStats::sample_sd() const {
    if (count_ < 2) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(squares_ / static_cast<double>(count_ - 1));
}

bool ReturnStats::varies() const {
    if (!differ_) return false;
    // With a largest scale of 2 the tolerance is 16 epsilons, about 3.55e-15; the negated
    // comparison below counts a NaN deviation as varying.
    const double tolerance = rounding_spread_epsilons * std::numeric_limits<double>::epsilon() * largest_scale_;
    return !(sample_sd() <= tolerance);
}

MarkedEquity mark_equity(const BaseTradingEngine& engine, double price) {
    // The magnitude sums absolute terms, so capital 100000 with 10 units entered at 100 and marked
    // at 110 gives 100000 + 10 × 210 = 102100, even when the value itself is small against it.
    MarkedEquity marked{engine.marked_equity(price),
                        std::abs(engine.initial_capital()) + std::abs(engine.realized_pnl())};
    if (engine.has_position()) {
        const Position& position = engine.position();
        marked.magnitude += std::abs(position.quantity) * (std::abs(price) + std::abs(position.entry_price));
    }
    return marked;
}

double return_rounding_scale(double r, const MarkedEquity& before, const MarkedEquity& after,
                             const MarkedEquity& divisor) {
    // The magnitudes of both equities and of the divisor, the last weighted by |r|, are all
    // measured relative to the divisor's value.
    return (after.magnitude + before.magnitude + std::abs(r) * divisor.magnitude) / std::abs(divisor.value);
}

double reward_of(RewardType type, double r, const ReturnStats& history, const RewardTerms& terms) {
    switch (type) {
        case RewardType::PortfolioReturn:
        case RewardType::CalmarRatio:
            // CalmarRatio gets the same scaled return as PortfolioReturn.
            return r * 100.0;
        case RewardType::LogReturn:
            return std::log(1.0 + r);
        case RewardType::SharpeRatio:
            // (mean − annual rate / 252) / max(sd, floor); the return itself is in the history
            if (history.count() < 2 || !history.varies()) return 0.0;
            return (history.mean() - terms.risk_free_rate / 252.0) / floored(history.sample_sd());
        case RewardType::RiskAdjustedReturn:
            // r × 100 − 10 × max(sd, floor)
            if (history.count() < 2 || !terms.volatility_penalty) return r * 100.0;
            return r * 100.0 - 10.0 * floored(history.sample_sd());
    }
    return 0.0;
}

bool move_to_desired(BaseTradingEngine& engine, std::int32_t desired, const Bar& bar) {
    const std::int32_t current = engine.position().direction;
    // Already on the desired side: no trade happens, so an exit controller's counters keep
    // running.
    if (current != 0 && current == desired) return false;
    // The old side is closed and booked before the new one opens, so a flip records the closed
    // trade first.
    if (current != 0) {
        if (auto trade = engine.close_position(bar.timestamp, ExitReason::Signal, bar.close)) {
            engine.record_trade(std::move(*trade));
        }
    }
    if (desired == 0) return false;
    // The result is open_position's, which step uses to restart the exit controller.
    return engine.open_position(EnhancedSignal{desired, std::nullopt, std::nullopt}, bar);
}

double reference_price(std::span<const Bar> bars, std::uint64_t step) {
    // With no usable bar the features are the bar's raw prices minus 1.
    if (step == 0 || step > bars.size()) return 1.0;
    const double close = bars[step - 1].close;
    return close == 0.0 ? 1.0 : close;
}

void append_window(std::vector<double>& out, std::span<const Bar> bars, std::uint64_t step, std::uint64_t window) {
    if (!window_available(bars.size(), step, window)) return;
    const double p = reference_price(bars, step);
    // window_available guarantees step ≥ window and step ≤ size, so k neither underflows nor runs
    // past the bars.
    for (std::uint64_t k = step - window; k < step; ++k) {
        const BarFeatures features = bar_features(bars[k], p);
        out.insert(out.end(), features.begin(), features.end());
    }
}

std::size_t checked_length(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    // Products and sums that would wrap, or exceed what a BarFeatures array could address, throw
    // instead of yielding a short length.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum) ||
        sum > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(BarFeatures)) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(sum);
}

void append_graph_edges(GraphObservation& graph, std::uint64_t blocks, std::uint64_t window) {
    const std::uint64_t bar_nodes = checked_length(blocks, window, 0);
    // Each block has window − 1 chain edges; a window of 0 is kept out of the subtraction.
    const std::uint64_t chain = window == 0 ? 0 : checked_length(blocks, window - 1, 0);
    // Example: one block of 3 gives chain edges (0,1) and (1,2), then (0,3), (1,3) and (2,3): 5
    // edges in all.
    graph.edge_index.reserve(checked_length(1, chain, bar_nodes));
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const std::uint64_t base = block * window;
        for (std::uint64_t j = 0; j + 1 < window; ++j) graph.edge_index.push_back({base + j, base + j + 1});
    }
    for (std::uint64_t j = 0; j < bar_nodes; ++j) graph.edge_index.push_back({j, bar_nodes});
}

std::string rl_error_message(const RlFailure& failure) {
    switch (failure.kind) {
        case RlError::DataTooShort:
            return "Data length must be greater than window size";
        case RlError::MissingSymbolData:
            return "Missing data for symbol: " + failure.symbol;
        case RlError::SymbolDataTooShort:
            return "Data for " + failure.symbol + " is too short";
        case RlError::ActionCount:
            return "Number of actions must match number of symbols";
        case RlError::EpisodeEnded:
            return "The episode has ended: call reset() to start a new one";
    }
    // Reached only for a kind outside the listed enumerators.
    return "RL environment error";
}

RLEnvironment::RLEnvironment(double initial_capital, double commission, double slippage, std::uint64_t window_size,
                             std::optional<ExitController> exit_controller, RewardType reward_type,
                             double reward_multiplier, double risk_free_rate)
    : engine_(initial_capital, commission, slippage, 1.0, false, std::move(exit_controller)),
      window_size_(window_size),
      reward_multiplier_(reward_multiplier),
      terms_{risk_free_rate, true},
      reward_type_(reward_type) {}

std::expected<std::vector<double>, RlFailure> RLEnvironment::reset() {
    engine_.reset();
    current_step_ = window_size_;
    // The engine and step are already reset when this fails, and returns_history_ is kept.
    if (window_size_ >= bars_.size()) return std::unexpected(RlFailure{RlError::DataTooShort, {}});
    return get_observation();
}

StepResult RLEnvironment::step(std::int32_t desired) {
    // The fixed answer leaves the engine, step and history untouched.
    if (at_end()) return StepResult{terminal_observation(), 0.0, true, {}};

    const Bar& bar = bars_[current_step_];
    std::optional<ExitController>& controller = engine_.exit_controller();
    if (engine_.has_position()) {
        // bars_held counts this bar before check_exit reads the controller.
        if (controller) ++controller->bars_held;
        if (const auto exit = engine_.check_exit(bar)) {
            if (auto trade = engine_.close_position(bar.timestamp, exit->reason, exit->price)) {
                engine_.record_trade(std::move(*trade));
            }
        }
    }
    // The mark comes after any exit but before the position change, so that change's effect on
    // equity falls within this step's return.
    const MarkedEquity before = mark_equity(engine_, bar.close);
    engine_.record_equity(bar.timestamp, before.value);

    // The controller restarts only when a position was actually opened.
    if (move_to_desired(engine_, desired, bar) && controller) {
        controller->bars_held = 0;
        controller->entry_time = bar.timestamp;
    }

    ++current_step_;
    // at_end was false, so current_step_ + 1 ≤ size − 1 and the next bar exists.
    const Bar& next = bars_[current_step_];
    const MarkedEquity after = mark_equity(engine_, next.close);
    engine_.record_equity(next.timestamp, after.value);

    // r = (E − M) / M; 0, exactly, when the equity before is not positive
    const bool priced = before.value > 0.0;
    // Example: before 100000, after 101000 gives r 0.01; an unpriced return carries a rounding
    // scale of 0.
    const double r = priced ? (after.value - before.value) / before.value : 0.0;
    returns_history_.add(r, priced ? return_rounding_scale(r, before, after, before) : 0.0);

    StepResult result;
    // reward_of sees the history with r already added.
    result.reward = reward_of(reward_type_, r, returns_history_, terms_) * reward_multiplier_;
    result.observation = get_observation();
    // Terminates when the new step reaches the last bar.
    result.terminated = at_end();
    StepInfo& info = result.info;
    info.reserve(4);
    info.emplace_back("portfolio_value", after.value);
    info.emplace_back("position_size", engine_.position().quantity);
    info.emplace_back("pnl", result.reward);
    info.emplace_back("step_return", r);
    if (result.terminated) {
        // The open position is valued at this step's action bar.
        const BacktestResult summary = engine_.generate_backtest_result(true, PricePoint{bar.timestamp, bar.close});
        // The 8 counts the four per-step entries plus the four summary counts.
        info.reserve(8 + summary.metrics.size() + summary.trade_analysis.size());
        info.emplace_back("total_return", summary.total_return);
        info.emplace_back("total_trades", static_cast<double>(summary.total_trades));
        info.emplace_back("winning_trades", static_cast<double>(summary.winning_trades));
        info.emplace_back("losing_trades", static_cast<double>(summary.losing_trades));
        info.insert(info.end(), summary.metrics.begin(), summary.metrics.end());
        info.insert(info.end(), summary.trade_analysis.begin(), summary.trade_analysis.end());
    }
    return result;
}

double RLEnvironment::calculate_reward(double current_return) const {
    return reward_of(reward_type_, current_return, returns_history_, terms_);
}

std::vector<double> RLEnvironment::get_observation() const {
    std::vector<double> out;
    const bool full = window_available(bars_.size(), current_step_, window_size_);
    // 5 × window + 3 when the window is available, otherwise only the 3 portfolio values.
    out.reserve(full ? checked_length(5, window_size_, 3) : 3);
    append_window(out, bars_, current_step_, window_size_);
    const Position& position = engine_.position();
    // The divisor is a fixed 100000, whatever the initial capital.
    out.push_back(engine_.current_capital() / 100000.0);
    out.push_back(position.quantity * position.direction);
    out.push_back(engine_.has_position() ? 1.0 : 0.0);
    return out;
}

std::vector<double> RLEnvironment::terminal_observation() const {
    // Same length as a full observation, so shapes match at the end.
    return std::vector<double>(checked_length(5, window_size_, 3), 0.0);
}

BacktestResult RLEnvironment::get_backtest_result() const {
    if (bars_.empty()) return engine_.generate_backtest_result(false, std::nullopt);
    // current_step_ can lie past the bars after a DataTooShort reset, so it is clamped to the last
    // bar.
    const Bar& bar = bars_[std::min<std::uint64_t>(current_step_, bars_.size() - 1)];
    return engine_.generate_backtest_result(true, PricePoint{bar.timestamp, bar.close});
}

GraphObservation RLEnvironment::get_graph_observation() const {
    GraphObservation graph;
    const std::uint64_t w = window_size_;
    const std::uint64_t s = current_step_;
    const bool full = window_available(bars_.size(), s, w);
    if (full) {
        const double p = reference_price(bars_, s);
        graph.x.reserve(w + 1);
        graph.node_types.reserve(w + 1);
        for (std::uint64_t k = s - w; k < s; ++k) {
            graph.x.push_back(bar_features(bars_[k], p));
            graph.node_types.push_back(0);
        }
    }
    const Position& position = engine_.position();
    const bool open = engine_.has_position();
    // Unlike the flat observation, quantity stays unsigned here and direction is its own feature;
    // the trailing 0.0 pads the node to five features.
    graph.x.push_back({engine_.current_capital() / 100000.0, position.quantity,
                       static_cast<double>(position.direction), open ? 1.0 : 0.0, 0.0});
    graph.node_types.push_back(1);
    // Without a window there are no bar nodes, the portfolio node is node 0 and no edges are
    // added.
    append_graph_edges(graph, full ? 1 : 0, w);
    return graph;
}

}  // namespace vyr

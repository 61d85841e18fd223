/*
 * Implements the robustness tools. Monte Carlo resampling builds one equity path per iteration by
 * drawing closed trades' pnl with replacement, and records percentiles of equity at each step, the
 * share of paths that reached zero, and percentiles of the worst drawdown. Percentiles come from
 * partial sorting at percentile_index rather than full sorts. Sensitivity scoring and walk-forward
 * window layout are pure arithmetic. Failures are returned as StabilityError values in
 * std::expected, not thrown. run_simulation draws from a per-thread generator, while
 * simulate_trade_paths takes the generator from the caller, so a seeded generator repeats a run.
 */
#include "core/stability.hpp"

#include <algorithm>
#include <cmath>

namespace vyr {
namespace {

// NaN orders after every number, which keeps the ordering strict and weak.
bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// out[i] = the value at percentile keys[i] of column (keys ascending); reorders column.
template <std::size_t K>
void take_percentiles(std::span<double> column, const std::array<std::uint64_t, K>& keys,
                      std::array<double, K>& out) {
    // The keys are ascending, and nth_element leaves everything before nth no greater than it. So
    // each later percentile lies in [previous nth, end), and the search can start there. For
    // example, with 100 values and keys 5 and 25, the second call only partitions positions 5 to
    // 99.
    auto from = column.begin();
    for (std::size_t i = 0; i < K; ++i) {
        const auto nth = column.begin() + static_cast<std::ptrdiff_t>(percentile_index(column.size(), keys[i]));
        // nan_last_less pushes NaNs to the high end, so low percentiles read numbers unless most
        // of the values are NaN.
        std::nth_element(from, nth, column.end(), nan_last_less);
        out[i] = *nth;
        from = nth;
    }
}

std::mt19937_64& thread_generator() {
    // thread_local gives each thread its own generator, so concurrent simulations share no state.
    // Each one is seeded once, on first use, from eight random_device draws through seed_seq.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

}  // namespace

std::string_view stability_error_text(StabilityError error) {
    switch (error) {
        case StabilityError::NoIterations: return "iterations must be at least 1";
        case StabilityError::NoStep: return "step_size must be at least 1";
        case StabilityError::TooLarge: return "the result is too large to be held in memory";
    }
    // This is reached only for a value outside the enumerators.
    return "unknown stability error";
}

std::uint64_t percentile_index(std::uint64_t n, std::uint64_t percentile) {
    // floor(n * P / 100) without overflowing n * P.
    const std::uint64_t index = n / 100 * percentile + n % 100 * percentile / 100;
    // The clamp keeps P=100 on the last element: for n=7 and P=100, the raw index 7 becomes 6.
    return std::min(n - 1, index);
}

StabilityResult<MonteCarloResult> simulate_trade_paths(std::span<const TradeResult> trades, double initial_capital,
                                                       std::uint64_t iterations, std::mt19937_64& rng) {
    if (iterations == 0) {
        return std::unexpected(StabilityError::NoIterations);
    }
    // Each per-path vector holds `iterations` elements. Checking against max_size reports TooLarge
    // instead of letting the allocation throw.
    if (iterations > std::vector<double>().max_size()) {
        return std::unexpected(StabilityError::TooLarge);
    }
    // All paths advance together one step at a time, so only the current step's
    // column is held: each step's percentiles are taken before the next step.
    const std::size_t paths = static_cast<std::size_t>(iterations);
    const std::size_t steps = trades.size();
    std::vector<double> pnl(steps);
    // The pnl values are copied into a contiguous vector, because every path reads a random one at
    // each step.
    std::ranges::transform(trades, pnl.begin(), &TradeResult::pnl);
    std::vector<double> equity(paths, initial_capital);
    std::vector<double> peak(paths, initial_capital);
    std::vector<double> max_drawdown(paths, 0.0);
    std::vector<unsigned char> ruined(paths, 0);
    std::vector<double> column(paths);

    // There is one list per equity key, with steps + 1 entries: index 0 is the start, and index s
    // is the percentile after s trades.
    std::array<std::vector<double>, equity_percentile_keys.size()> equity_lists;
    for (auto& list : equity_lists) {
        list.resize(steps + 1);
        list[0] = initial_capital;  // every path starts at the initial capital
    }
    std::array<double, equity_percentile_keys.size()> step_values{};
    std::uint64_t ruin_count = 0;
    // With no trades, each list holds only the initial capital and every drawdown stays 0.
    if (steps > 0) {
        std::uniform_int_distribution<std::size_t> pick(0, steps - 1);
        for (std::size_t s = 1; s <= steps; ++s) {
            for (std::size_t p = 0; p < paths; ++p) {
                // Each path draws its own trade independently, with replacement, so after s steps
                // a path's equity is the initial capital plus s random pnl values.
                const double e = equity[p] + pnl[pick(rng)];
                equity[p] = e;
                if (e > peak[p]) {
                    peak[p] = e;
                }
                // Drawdown is measured only against a positive peak. For example, a peak of 120
                // and equity of 90 give 0.25, and a path that never rises above zero keeps a
                // drawdown of 0.
                if (peak[p] > 0.0) {
                    const double drawdown = (peak[p] - e) / peak[p];
                    if (drawdown > max_drawdown[p]) {
                        max_drawdown[p] = drawdown;
                    }
                }
                // The flag counts a path once, at its first step at or below zero, even if it
                // later recovers.
                if (e <= 0.0 && ruined[p] == 0) {
                    ruined[p] = 1;
                    ++ruin_count;
                }
            }
            // take_percentiles reorders its input, so it works on a copy and equity keeps the path
            // order needed for the next step.
            std::ranges::copy(equity, column.begin());
            take_percentiles(std::span<double>(column), equity_percentile_keys, step_values);
            for (std::size_t i = 0; i < equity_lists.size(); ++i) {
                equity_lists[i][s] = step_values[i];
            }
        }
    }
    std::array<double, drawdown_percentile_keys.size()> drawdowns{};
    // max_drawdown is not read again, so it is reordered in place.
    take_percentiles(std::span<double>(max_drawdown), drawdown_percentile_keys, drawdowns);

    MonteCarloResult result;
    result.iterations = iterations;
    // For example, 37 ruined paths out of 1000 give 0.037.
    result.risk_of_ruin = static_cast<double>(ruin_count) / static_cast<double>(iterations);
    for (std::size_t i = 0; i < equity_lists.size(); ++i) {
        result.equity_percentiles.emplace(equity_percentile_keys[i], std::move(equity_lists[i]));
    }
    for (std::size_t i = 0; i < drawdowns.size(); ++i) {
        result.max_drawdown_percentiles.emplace(drawdown_percentile_keys[i], drawdowns[i]);
    }
    return result;
}

StabilityResult<MonteCarloResult> MonteCarloEngine::run_simulation(std::span<const TradeResult> trades,
                                                                   double initial_capital,
                                                                   std::uint64_t iterations) const {
    return simulate_trade_paths(trades, initial_capital, iterations, thread_generator());
}

SensitivityResult SensitivityEngine::analyze_importance(double base_performance,
                                                        const ParameterVariations& variations) const {
    SensitivityResult result;
    result.performance_variance.reserve(variations.size());
    double total = 0.0;
    for (const auto& [name, values] : variations) {
        double sum = 0.0;
        for (const double v : values) {
            sum += std::abs(v - base_performance);
        }
        // A name with no values scores a variance of 0 instead of dividing by zero. For example,
        // with base 1.0 and values {0.8, 1.4}, the result is (0.2 + 0.4) / 2 = 0.3.
        const double variance = values.empty() ? 0.0 : sum / static_cast<double>(values.size());
        result.performance_variance.emplace(name, variance);
        total += variance;
    }
    result.importance_scores.reserve(variations.size());
    // This second pass is needed because the total is known only after every name has been summed.
    // For example, variances of 0.3 and 0.1 score 75 and 25, and if every variance is zero, every
    // score is 0.
    for (const auto& [name, variance] : result.performance_variance) {
        result.importance_scores.emplace(name, total > 0.0 ? variance / total * 100.0 : 0.0);
    }
    return result;
}

StabilityResult<std::vector<WfaWindow>> WalkForwardAnalyzer::get_windows(std::uint64_t total_len,
                                                                         std::uint64_t train_size,
                                                                         std::uint64_t test_size,
                                                                         std::uint64_t step_size,
                                                                         bool anchored) const {
    std::vector<WfaWindow> windows;
    // This test avoids overflowing train_size + test_size. Because it runs before the step_size
    // check, a layout that fits no window returns an empty list even when step_size is 0.
    if (train_size > total_len || test_size > total_len - train_size) {
        return windows;  // total_len < train_size + test_size
    }
    if (step_size == 0) {
        return std::unexpected(StabilityError::NoStep);
    }
    // Both layouts move the train/test split from train_size by step_size up to this offset.
    const std::uint64_t last_offset = total_len - train_size - test_size;
    // For example, total 100, train 50, test 10 and step 20 give last_offset 40 and steps 2, so
    // there are three windows.
    const std::uint64_t steps = last_offset / step_size;
    // The loop makes steps + 1 windows, so steps must stay below max_size for that count to fit.
    if (steps >= windows.max_size()) {
        return std::unexpected(StabilityError::TooLarge);
    }
    windows.reserve(static_cast<std::size_t>(steps + 1));
    for (std::uint64_t i = 0; i <= steps; ++i) {
        const std::uint64_t offset = i * step_size;
        const std::uint64_t split = train_size + offset;
        // Continuing the example, the rolling windows are (0,50,50,60), (20,70,70,80) and
        // (40,90,90,100); anchored ones keep train_start at 0. Since split + test_size ≤
        // total_len, this sum cannot overflow.
        windows.push_back({anchored ? 0 : offset, split, split, split + test_size});
    }
    return windows;
}

double WalkForwardAnalyzer::calculate_wfe(double is_return, double oos_return) const {
    // An in-sample return of exactly zero gives 0 instead of an infinity or NaN.
    return is_return == 0.0 ? 0.0 : oos_return / is_return;
}

}  // namespace vyr

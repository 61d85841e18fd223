// Robustness tools: Monte Carlo resampling of closed trades, parameter sensitivity
// and walk-forward windows. Stateless engines over the values handed to them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/record_fields.hpp"
#include "core/types.hpp"

namespace vyr {

enum class StabilityError : std::uint8_t {
    NoIterations,  // run_simulation with iterations 0
    NoStep,        // get_windows with step_size 0 where windows would be made
    TooLarge,      // the requested result cannot be held in memory
};

[[nodiscard]] std::string_view stability_error_text(StabilityError error);

template <class T>
using StabilityResult = std::expected<T, StabilityError>;

// Percentile keys of MonteCarloResult.
inline constexpr std::array<std::uint64_t, 5> equity_percentile_keys{5, 25, 50, 75, 95};
inline constexpr std::array<std::uint64_t, 3> drawdown_percentile_keys{5, 50, 95};

struct MonteCarloResult {
    std::uint64_t iterations = 0;
    std::unordered_map<std::uint64_t, std::vector<double>> equity_percentiles;
    double risk_of_ruin = 0.0;
    std::unordered_map<std::uint64_t, double> max_drawdown_percentiles;
};

struct SensitivityResult {
    std::unordered_map<std::string, double> importance_scores;
    std::unordered_map<std::string, double> performance_variance;
};

struct WfaWindow {
    std::uint64_t train_start = 0;
    std::uint64_t train_end = 0;
    std::uint64_t test_start = 0;
    std::uint64_t test_end = 0;

    friend bool operator==(const WfaWindow&, const WfaWindow&) = default;
};

// Index of percentile P in an ascending set of n values: min(n - 1, floor(n * P / 100)).
[[nodiscard]] std::uint64_t percentile_index(std::uint64_t n, std::uint64_t percentile);

// Resamples the trades' pnl with replacement into `iterations` equity paths drawn from rng.
[[nodiscard]] StabilityResult<MonteCarloResult> simulate_trade_paths(std::span<const TradeResult> trades,
                                                                     double initial_capital,
                                                                     std::uint64_t iterations, std::mt19937_64& rng);

struct MonteCarloEngine {
    // As simulate_trade_paths with the calling thread's generator, seeded from the OS on first use.
    [[nodiscard]] StabilityResult<MonteCarloResult> run_simulation(std::span<const TradeResult> trades,
                                                                   double initial_capital,
                                                                   std::uint64_t iterations) const;
};

using ParameterVariations = std::unordered_map<std::string, std::vector<double>>;

struct SensitivityEngine {
    // variance = mean |v - base| per name; score = variance / sum of variances * 100.
    [[nodiscard]] SensitivityResult analyze_importance(double base_performance,
                                                       const ParameterVariations& variations) const;
};

struct WalkForwardAnalyzer {
    [[nodiscard]] StabilityResult<std::vector<WfaWindow>> get_windows(std::uint64_t total_len, std::uint64_t train_size,
                                                                      std::uint64_t test_size, std::uint64_t step_size,
                                                                      bool anchored) const;

    // WFE = oos / is, 0 when the in-sample return is zero.
    [[nodiscard]] double calculate_wfe(double is_return, double oos_return) const;
};

}  // namespace vyr

template <>
struct vyr::RecordFields<vyr::MonteCarloResult> {
    static constexpr std::string_view name = "MonteCarloResult";
    static constexpr auto fields = std::tuple{
        field("iterations", &MonteCarloResult::iterations),
        field("equity_percentiles", &MonteCarloResult::equity_percentiles),
        field("risk_of_ruin", &MonteCarloResult::risk_of_ruin),
        field("max_drawdown_percentiles", &MonteCarloResult::max_drawdown_percentiles),
    };
};

template <>
struct vyr::RecordFields<vyr::SensitivityResult> {
    static constexpr std::string_view name = "SensitivityResult";
    static constexpr auto fields = std::tuple{
        field("importance_scores", &SensitivityResult::importance_scores),
        field("performance_variance", &SensitivityResult::performance_variance),
    };
};

template <>
struct vyr::RecordFields<vyr::WfaWindow> {
    static constexpr std::string_view name = "WfaWindow";
    static constexpr auto fields = std::tuple{
        field("train_start", &WfaWindow::train_start),
        field("train_end", &WfaWindow::train_end),
        field("test_start", &WfaWindow::test_start),
        field("test_end", &WfaWindow::test_end),
    };
};

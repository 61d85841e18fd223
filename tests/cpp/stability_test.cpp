/*
 * Exercises the stability module through its public functions: percentile indexing, Monte Carlo
 * resampling of trade paths, sensitivity scoring, and walk-forward window layout with its
 * efficiency ratio. Monte Carlo tests build trades from bare pnl lists and run them through a
 * seeded 64-bit Mersenne Twister, so a result can be replayed draw for draw. Several tests
 * recompute the expected output on their own, by sorting whole columns or running 128-bit loops,
 * and compare exactly. Failures are read through the error() accessor of the returned
 * expected-style values.
 */
#include "core/stability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace vyr {
namespace {

// Used to probe overflow in percentile_index, in iteration counts and in window sizes.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Sets only pnl and side on each TradeResult, in input order; every other field keeps its default.
std::vector<TradeResult> trades_with(const std::vector<double>& pnls) {
    std::vector<TradeResult> trades(pnls.size());
    for (std::size_t i = 0; i < pnls.size(); ++i) {
        trades[i].pnl = pnls[i];
        trades[i].side = "long";
    }
    return trades;
}

// Seeds a fresh generator on every call, so equal arguments give equal draws; the replay test
// depends on this. On failure it records the error and returns a default result, so later checks
// fail instead of the test aborting on value().
MonteCarloResult simulate(const std::vector<double>& pnls, double capital, std::uint64_t iterations,
                          std::uint64_t seed = 7) {
    std::mt19937_64 rng(seed);
    auto result = simulate_trade_paths(trades_with(pnls), capital, iterations, rng);
    EXPECT_TRUE(result.has_value());
    return result.value_or(MonteCarloResult{});
}

// --- percentile index -------------------------------------------------------

TEST(PercentileIndex, FloorOfShareCappedAtLastIndex) {
    // Each row is (count, percentile, expected index): the floor of n*p/100, capped at n-1. For
    // example, {10, 25, 2} is 2.5 floored to 2, {1, 95, 0} is 0.95 floored to 0, and {100, 100,
    // 99} would be 100 but is capped to the last index 99.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> rows{
        {1000, 5, 50}, {1000, 50, 500}, {1000, 95, 950}, {10, 5, 0},  {10, 25, 2}, {10, 50, 5},
        {10, 75, 7},   {10, 95, 9},     {1, 5, 0},       {1, 95, 0},  {3, 95, 2},  {100, 100, 99},
    };
    for (const auto& [n, p, k] : rows) {
        EXPECT_EQ(percentile_index(n, p), k) << n << " " << p;
    }
}

TEST(PercentileIndex, LargeCountsDoNotOverflow) {
    // For these counts the product n*p passes 64 bits at the larger keys, so a plain 64-bit
    // multiply would wrap.
    for (const std::uint64_t n : {u64_max, u64_max / 3, std::uint64_t{1} << 62}) {
        for (const std::uint64_t p : equity_percentile_keys) {
            // The reference is computed in 128 bits so that it cannot wrap; the function must
            // match it without any 64-bit wrap-around.
            const auto exact = static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) * p / 100);
            EXPECT_EQ(percentile_index(n, p), std::min(n - 1, exact)) << n << " " << p;
        }
    }
}

// --- Monte Carlo ------------------------------------------------------------

TEST(MonteCarlo, RefusesZeroIterationsAndUnholdableCounts) {
    std::mt19937_64 rng(1);
    const auto trades = trades_with({1.0, -1.0});
    // Zero iterations is refused as NoIterations; u64_max iterations is refused as TooLarge rather
    // than attempted.
    EXPECT_EQ(simulate_trade_paths(trades, 100.0, 0, rng).error(), StabilityError::NoIterations);
    EXPECT_EQ(simulate_trade_paths(trades, 100.0, u64_max, rng).error(), StabilityError::TooLarge);
    // The engine entry point applies the same zero check as simulate_trade_paths.
    EXPECT_EQ(MonteCarloEngine{}.run_simulation(trades, 100.0, 0).error(), StabilityError::NoIterations);
    EXPECT_FALSE(stability_error_text(StabilityError::NoIterations).empty());
}

// Ruin is judged only on equity after a trade, so a start of zero or below with no trades still
// counts as no ruin.
TEST(MonteCarlo, NoTradesGiveTheCapitalAloneWithoutDrawdownOrRuin) {
    for (const double capital : {100.0, 0.0, -5.0}) {
        const MonteCarloResult r = simulate({}, capital, 9);
        EXPECT_EQ(r.iterations, 9u);
        EXPECT_EQ(r.risk_of_ruin, 0.0);
        ASSERT_EQ(r.equity_percentiles.size(), equity_percentile_keys.size());
        for (const auto p : equity_percentile_keys) {
            // Each percentile list has one point per step plus the start; with no trades that is
            // just the capital.
            EXPECT_EQ(r.equity_percentiles.at(p), std::vector<double>{capital});
        }
        ASSERT_EQ(r.max_drawdown_percentiles.size(), drawdown_percentile_keys.size());
        for (const auto p : drawdown_percentile_keys) {
            EXPECT_EQ(r.max_drawdown_percentiles.at(p), 0.0);
        }
    }
}

// With one distinct pnl every path is the same, so every percentile is that path.
TEST(MonteCarlo, IdenticalTradesGiveOneKnownPath) {
    struct Row {
        double capital;
        double pnl;
        std::size_t trades;
    };
    const std::vector<Row> rows{
        {100.0, -30.0, 5},  // falls below zero: ruined once, drawdown beyond 1
        {10.0, -5.0, 4},    // touches exactly zero, then below: one ruin
        {100.0, 10.0, 3},   // rises: no drawdown, no ruin
        {-10.0, 5.0, 4},    // starts at or below zero: ruined at once, peak not positive until it rises
        {0.0, -1.0, 2},
    };
    for (const Row& row : rows) {
        // With a single pnl every draw yields the same value, so the path does not depend on the
        // generator or on the iteration count.
        const MonteCarloResult r = simulate(std::vector<double>(row.trades, row.pnl), row.capital, 5);
        // Row one traced: 100, 70, 40, 10, -20, -50, so the peak stays 100 and the drawdown is
        // (100+50)/100 = 1.5.
        std::vector<double> path{row.capital};
        double peak = row.capital;
        double drawdown = 0.0;
        bool ruined = false;
        for (std::size_t s = 0; s < row.trades; ++s) {
            const double e = path.back() + row.pnl;
            path.push_back(e);
            peak = std::max(peak, e);
            // Drawdown is taken only while the peak is positive. For the row starting at -10 the
            // path is -5, 0, 5, 10: the peak first turns positive at 5 and never falls, so the
            // drawdown stays 0.
            if (peak > 0.0) {
                drawdown = std::max(drawdown, (peak - e) / peak);
            }
            // Ruin is sticky and counts a path once, however many later steps stay at or below
            // zero.
            ruined = ruined || e <= 0.0;
        }
        for (const auto p : equity_percentile_keys) {
            EXPECT_EQ(r.equity_percentiles.at(p), path) << row.capital << " " << row.pnl;
        }
        for (const auto p : drawdown_percentile_keys) {
            EXPECT_DOUBLE_EQ(r.max_drawdown_percentiles.at(p), drawdown) << row.capital << " " << row.pnl;
        }
        // All five iterations are identical, so the ruin share must be exactly 0 or 1.
        EXPECT_EQ(r.risk_of_ruin, ruined ? 1.0 : 0.0) << row.capital << " " << row.pnl;
    }
}

// Replays the draws of a seeded generator (all paths advance one step per round) and
// takes percentiles by sorting whole columns, as the definition reads.
TEST(MonteCarlo, MatchesAReplayOfTheSameDraws) {
    const std::vector<double> pnls{12.5, -40.0, 3.0, -7.5, 60.0, -25.0};
    const double capital = 100.0;
    // Counts of 1 and 2 reach the small-count edges of percentile_index; 400 gives many paths.
    for (const std::uint64_t iterations : {1u, 2u, 10u, 37u, 400u}) {
        const MonteCarloResult r = simulate(pnls, capital, iterations, 99);

        // Same seed and index range as simulate. Draws are taken step-major: at each step, every
        // path draws once before the next step. The engine must draw in this order for the columns
        // to match exactly.
        std::mt19937_64 rng(99);
        std::uniform_int_distribution<std::size_t> pick(0, pnls.size() - 1);
        // columns[s][p] is the equity of path p after s trades. Column 0 holds the capital for
        // every path, and there are as many steps as there are pnls.
        std::vector<std::vector<double>> columns(pnls.size() + 1, std::vector<double>(iterations, capital));
        std::vector<double> peak(iterations, capital);
        std::vector<double> drawdown(iterations, 0.0);
        std::uint64_t ruins = 0;
        for (std::size_t s = 1; s <= pnls.size(); ++s) {
            for (std::size_t p = 0; p < iterations; ++p) {
                const double e = columns[s - 1][p] + pnls[pick(rng)];
                columns[s][p] = e;
                // Only columns 1..s-1 are checked, so a starting capital at or below zero never
                // counts as an earlier ruin.
                const bool was_ruined = std::any_of(columns.begin() + 1, columns.begin() + static_cast<long>(s),
                                                    [&](const auto& c) { return c[p] <= 0.0; });
                peak[p] = std::max(peak[p], e);
                // Dividing without a positive-peak check is sound here because the capital is 100
                // and the peak never falls.
                drawdown[p] = std::max(drawdown[p], (peak[p] - e) / peak[p]);
                // A path adds to the count only at its first step at or below zero.
                ruins += e <= 0.0 && !was_ruined;
            }
        }
        // Takes the column by value so that sorting leaves columns intact. It indexes with
        // percentile_index, whose behaviour the tests above fix.
        const auto at = [](std::vector<double> values, std::uint64_t percentile) {
            std::sort(values.begin(), values.end());
            return values[percentile_index(values.size(), percentile)];
        };
        for (const auto p : equity_percentile_keys) {
            std::vector<double> expected;
            for (const auto& column : columns) {
                expected.push_back(at(column, p));
            }
            // Exact equality holds because the reference does the same additions in the same
            // order.
            EXPECT_EQ(r.equity_percentiles.at(p), expected) << iterations << " P" << p;
        }
        for (const auto p : drawdown_percentile_keys) {
            EXPECT_EQ(r.max_drawdown_percentiles.at(p), at(drawdown, p)) << iterations << " P" << p;
        }
        // Risk of ruin is the number of ruined paths divided by the iteration count.
        EXPECT_EQ(r.risk_of_ruin, static_cast<double>(ruins) / static_cast<double>(iterations));
        EXPECT_EQ(r.iterations, iterations);
    }
}

TEST(MonteCarlo, PercentilesAreOrderedAndSingleIterationCollapses) {
    const std::vector<double> pnls{5.0, -3.0, 8.0, -12.0, 1.0};
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        const MonteCarloResult many = simulate(pnls, 50.0, 200, seed);
        // At every step, lower keys must give equal or lower equity; this assumes
        // equity_percentile_keys ascend.
        for (std::size_t s = 0; s <= pnls.size(); ++s) {
            for (std::size_t i = 1; i < equity_percentile_keys.size(); ++i) {
                EXPECT_LE(many.equity_percentiles.at(equity_percentile_keys[i - 1])[s],
                          many.equity_percentiles.at(equity_percentile_keys[i])[s]);
            }
        }
        EXPECT_LE(many.max_drawdown_percentiles.at(5), many.max_drawdown_percentiles.at(50));
        EXPECT_LE(many.max_drawdown_percentiles.at(50), many.max_drawdown_percentiles.at(95));

        // With one iteration, percentile_index(1, p) is 0 for every p, so every key returns the
        // single path and the single drawdown.
        const MonteCarloResult one = simulate(pnls, 50.0, 1, seed);
        for (const auto p : equity_percentile_keys) {
            EXPECT_EQ(one.equity_percentiles.at(p), one.equity_percentiles.at(5));
        }
        EXPECT_EQ(one.max_drawdown_percentiles.at(50), one.max_drawdown_percentiles.at(5));
        EXPECT_EQ(one.max_drawdown_percentiles.at(95), one.max_drawdown_percentiles.at(5));
        EXPECT_TRUE(one.risk_of_ruin == 0.0 || one.risk_of_ruin == 1.0);
    }
}

// NaN values never raise the peak or the drawdown and never count as ruin; sorting
// columns that hold them must stay well defined.
TEST(MonteCarlo, NanPnlPoisonsOnlyItsPaths) {
    // The non-NaN pnls are positive, so paths made only of them rise from 10, with no drawdown and
    // no ruin. Paths with a NaN must not change that, and the start stays 10 under every key.
    const MonteCarloResult r = simulate({nan, 1.0, nan, 2.0}, 10.0, 500);
    for (const auto p : equity_percentile_keys) {
        const auto& list = r.equity_percentiles.at(p);
        ASSERT_EQ(list.size(), 5u);
        EXPECT_EQ(list[0], 10.0);
    }
    for (const auto p : drawdown_percentile_keys) {
        EXPECT_EQ(r.max_drawdown_percentiles.at(p), 0.0);
    }
    EXPECT_EQ(r.risk_of_ruin, 0.0);

    // Every path becomes NaN after its only step. NaN <= 0 is false and the negative start is not
    // judged, so risk stays 0.
    const MonteCarloResult all_nan = simulate({nan}, -1.0, 3);
    EXPECT_TRUE(std::isnan(all_nan.equity_percentiles.at(50)[1]));
    EXPECT_EQ(all_nan.risk_of_ruin, 0.0);
}

TEST(MonteCarlo, ThreadGeneratorRunsGiveWellFormedResults) {
    const auto trades = trades_with({4.0, -6.0, 9.0});
    // Uses the engine's own generator, so only the shape and bounds are checked: 50 iterations, 3
    // trades giving 4 points that start at 20, and a risk between 0 and 1.
    const auto r = MonteCarloEngine{}.run_simulation(trades, 20.0, 50);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->iterations, 50u);
    for (const auto p : equity_percentile_keys) {
        ASSERT_EQ(r->equity_percentiles.at(p).size(), 4u);
        EXPECT_EQ(r->equity_percentiles.at(p)[0], 20.0);
    }
    EXPECT_GE(r->risk_of_ruin, 0.0);
    EXPECT_LE(r->risk_of_ruin, 1.0);
}

// --- sensitivity ------------------------------------------------------------

TEST(Sensitivity, VarianceIsMeanAbsoluteDeviationAndScoresShareHundred) {
    const double base = 1.0;
    // Mean distance from the base 1.0: a is (0.5+0.5+1)/3 = 2/3, b is 2, c has no values so 0, and
    // d is 0. The total is 8/3, so b scores 75 and a scores 25.
    const ParameterVariations variations{{"a", {1.5, 0.5, 2.0}}, {"b", {-1.0}}, {"c", {}}, {"d", {1.0, 1.0}}};
    const SensitivityResult r = SensitivityEngine{}.analyze_importance(base, variations);
    ASSERT_EQ(r.performance_variance.size(), variations.size());
    ASSERT_EQ(r.importance_scores.size(), variations.size());
    double total = 0.0;
    for (const auto& [name, values] : variations) {
        double sum = 0.0;
        for (const double v : values) {
            sum += std::abs(v - base);
        }
        // An empty list gives 0 instead of dividing by zero.
        const double expected = values.empty() ? 0.0 : sum / static_cast<double>(values.size());
        EXPECT_DOUBLE_EQ(r.performance_variance.at(name), expected) << name;
        total += expected;
    }
    double scores = 0.0;
    for (const auto& [name, variance] : r.performance_variance) {
        // Each score is that parameter's share of the total variance, times 100.
        EXPECT_DOUBLE_EQ(r.importance_scores.at(name), variance / total * 100.0) << name;
        scores += r.importance_scores.at(name);
    }
    EXPECT_NEAR(scores, 100.0, 1e-9);
}

TEST(Sensitivity, EdgeCases) {
    const SensitivityEngine engine;
    // With no parameters, both maps come back empty.
    const auto empty = engine.analyze_importance(0.5, {});
    EXPECT_TRUE(empty.importance_scores.empty());
    EXPECT_TRUE(empty.performance_variance.empty());

    // A lone parameter takes the whole total, here 0.3 of 0.3, so it scores 100 whatever its
    // variance.
    const auto single = engine.analyze_importance(0.5, {{"x", {0.7, 0.1}}});
    EXPECT_DOUBLE_EQ(single.importance_scores.at("x"), 100.0);

    // Total variance zero or NaN: every name scores zero.
    for (const ParameterVariations& v : {ParameterVariations{{"x", {}}, {"y", {0.5}}},
                                         ParameterVariations{{"x", {nan}}, {"y", {2.0}}}}) {
        // The first set totals |0.5-0.5| = 0 and the second totals NaN; in both, the scores must
        // be 0 rather than a division result.
        const auto r = engine.analyze_importance(0.5, v);
        for (const auto& [name, values] : v) {
            EXPECT_EQ(r.importance_scores.at(name), 0.0) << name;
        }
    }
}

// --- walk-forward -----------------------------------------------------------

std::vector<WfaWindow> windows(std::uint64_t total, std::uint64_t train, std::uint64_t test, std::uint64_t step,
                               bool anchored) {
    // Expects success and returns an empty list on error, so callers can compare layouts directly.
    auto r = WalkForwardAnalyzer{}.get_windows(total, train, test, step, anchored);
    EXPECT_TRUE(r.has_value()) << total << " " << train << " " << test << " " << step;
    return r.value_or(std::vector<WfaWindow>{});
}

TEST(WalkForward, RollingAndAnchoredLayouts) {
    // Each window is start, start+train, start+train, start+train+test. In rolling mode the start
    // moves by 10 while start+80 <= 100, giving 0, 10 and 20. In anchored mode the start stays 0
    // and the training end grows 60, 70, 80.
    EXPECT_EQ(windows(100, 60, 20, 10, false),
              (std::vector<WfaWindow>{{0, 60, 60, 80}, {10, 70, 70, 90}, {20, 80, 80, 100}}));
    EXPECT_EQ(windows(100, 60, 20, 10, true),
              (std::vector<WfaWindow>{{0, 60, 60, 80}, {0, 70, 70, 90}, {0, 80, 80, 100}}));
    // 79 is below 60+20, so no window fits; this is success with an empty list, not an error.
    EXPECT_TRUE(windows(79, 60, 20, 10, false).empty());
    EXPECT_TRUE(windows(79, 60, 20, 10, true).empty());
}

// The windows follow the loops of the definition, run here in 128-bit arithmetic.
TEST(WalkForward, MatchesTheDefiningLoops) {
    using u128 = unsigned __int128;
    // The rows cover zero-length train or test, a step larger than the total, a total of zero and
    // steps that do not divide evenly. {10, 0, 0, 3} gives zero-length windows at 0, 3, 6 and 9.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> rows{
        {100, 60, 20, 10}, {100, 60, 20, 7}, {80, 60, 20, 1}, {10, 0, 0, 3},  {10, 10, 0, 1},
        {10, 0, 10, 4},    {50, 5, 5, 100},  {0, 0, 0, 1},    {25, 3, 4, 5},
    };
    for (const auto& [total, train, test, step] : rows) {
        std::vector<WfaWindow> rolling;
        // In 128 bits neither the sum nor s += step can wrap, so the loop ends when the window
        // passes the total.
        for (u128 s = 0; s + train + test <= total; s += step) {
            const auto t = static_cast<std::uint64_t>(s);
            rolling.push_back({t, t + train, t + train, t + train + test});
        }
        std::vector<WfaWindow> anchored;
        // Anchored windows grow the training end from train, and the test always follows it.
        for (u128 e = train; e + test <= total; e += step) {
            const auto t = static_cast<std::uint64_t>(e);
            anchored.push_back({0, t, t, t + test});
        }
        EXPECT_EQ(windows(total, train, test, step, false), rolling) << total << " " << train << " " << step;
        EXPECT_EQ(windows(total, train, test, step, true), anchored) << total << " " << train << " " << step;
    }
}

TEST(WalkForward, ZeroStepAndExtremeSizes) {
    const WalkForwardAnalyzer analyzer;
    // Step 0 while a window fits would repeat that window forever, so it is refused as NoStep.
    EXPECT_EQ(analyzer.get_windows(100, 60, 20, 0, false).error(), StabilityError::NoStep);
    EXPECT_EQ(analyzer.get_windows(80, 60, 20, 0, true).error(), StabilityError::NoStep);
    // Step 0 with nothing fitting is an empty success, so the fit check comes before the step
    // check.
    EXPECT_TRUE(windows(79, 60, 20, 0, false).empty());
    // Sizes whose sum passes 64 bits never fit.
    EXPECT_TRUE(windows(u64_max, u64_max, 1, 1, false).empty());
    // 1 + u64_max passes 64 bits, so nothing fits and the sum must not wrap to a small value.
    EXPECT_TRUE(windows(u64_max - 1, 1, u64_max, 1, true).empty());
    // u64_max-1 plus 1 exactly reaches the total, so one window fits; the next start, 1, would
    // overrun.
    EXPECT_EQ(windows(u64_max, u64_max - 1, 1, 1, false),
              (std::vector<WfaWindow>{{0, u64_max - 1, u64_max - 1, u64_max}}));
    const std::uint64_t half = std::uint64_t{1} << 63;
    // Starts 0 and 2^63 fit; the next start, 2^64, must stop the loop instead of wrapping back to
    // 0.
    EXPECT_EQ(windows(u64_max, 1, 1, half, false),
              (std::vector<WfaWindow>{{0, 1, 1, 2}, {half, half + 1, half + 1, half + 2}}));
    EXPECT_EQ(windows(u64_max, 1, 1, half, true),
              (std::vector<WfaWindow>{{0, 1, 1, 2}, {0, half + 1, half + 1, half + 2}}));
    // Zero-length windows at step 1 would number about 2^64, so the request is refused as
    // TooLarge.
    EXPECT_EQ(analyzer.get_windows(u64_max, 0, 0, 1, false).error(), StabilityError::TooLarge);
}

TEST(WalkForward, EfficiencyRatio) {
    const WalkForwardAnalyzer analyzer;
    // The ratio is oos/is for any nonzero in-sample value, including negative ones. 1e-300 yields
    // 1e300 without overflowing.
    const std::vector<std::pair<double, double>> rows{{0.2, 0.1}, {-0.4, 0.1}, {2.0, -3.0}, {1e-300, 1.0}};
    for (const auto& [is, oos] : rows) {
        EXPECT_EQ(analyzer.calculate_wfe(is, oos), oos / is);
    }
    for (const double oos : {5.0, -1.0, nan}) {
        // A zero in-sample value of either sign gives 0, even when the out-of-sample value is NaN.
        EXPECT_EQ(analyzer.calculate_wfe(0.0, oos), 0.0);
        EXPECT_EQ(analyzer.calculate_wfe(-0.0, oos), 0.0);
    }
    // NaN is not zero, so it passes through the division and gives NaN.
    EXPECT_TRUE(std::isnan(analyzer.calculate_wfe(nan, 1.0)));
}

}  // namespace
}  // namespace vyr

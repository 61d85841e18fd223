#include "core/rl_environment.hpp"

#include <gtest/gtest.h>

#include "core/multi_asset_rl_environment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vyr {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Bars a minute apart: open = close, high = close + 1, low = close − 1, volume = index.
BarSeries series(const std::vector<double>& closes) {
    BarSeries bars;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i];
        bars.push_back(Bar{static_cast<std::int64_t>(i) * 60000, c, c + 1.0, c - 1.0, c, static_cast<double>(i)});
    }
    return bars;
}

std::optional<double> info_value(const StepInfo& info, const std::string& key) {
    for (const auto& [k, v] : info) {
        if (k == key) return v;
    }
    return std::nullopt;
}

double mean_of(const std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

double sample_sd_of(const std::vector<double>& v) {
    const double m = mean_of(v);
    double squares = 0.0;
    for (const double x : v) squares += (x - m) * (x - m);
    return std::sqrt(squares / static_cast<double>(v.size() - 1));
}

// Returns of an equity without leverage: its only term is the equity itself.
ReturnStats stats_of(const std::vector<double>& v) {
    ReturnStats stats;
    const MarkedEquity one{1.0, 1.0};
    for (const double x : v) stats.add(x, return_rounding_scale(x, one, {1.0 + x, std::abs(1.0 + x)}, one));
    return stats;
}

TEST(ReturnStats, MatchesTwoPassMeanAndSampleDeviation) {
    for (const std::vector<double>& values : std::vector<std::vector<double>>{
             {0.01, -0.02}, {0.5, 0.5, 0.5}, {1e-6, 3e-6, -2e-6, 4e-6, 0.0}, {100.0, -100.0, 50.0}}) {
        const ReturnStats stats = stats_of(values);
        EXPECT_EQ(stats.count(), values.size());
        EXPECT_NEAR(stats.mean(), mean_of(values), 1e-15 * (1.0 + std::abs(mean_of(values))));
        EXPECT_NEAR(stats.sample_sd(), sample_sd_of(values), 1e-12 * (1.0 + sample_sd_of(values)));
    }
    ReturnStats stats = stats_of({1.0, 2.0});
    stats.clear();
    EXPECT_EQ(stats.count(), 0u);
    EXPECT_TRUE(std::isnan(stats.sample_sd()));
}

TEST(Rewards, EveryTypeWithShortAndLongHistory) {
    const double r = 0.02;
    const std::vector<double> history{0.01, -0.03, 0.02};
    const ReturnStats one = stats_of({0.02});
    const ReturnStats many = stats_of(history);
    const RewardTerms terms{0.05, true};
    const double sd = sample_sd_of(history);
    struct Case {
        RewardType type;
        const ReturnStats* history;
        double expected;
    };
    for (const Case& c : std::vector<Case>{
             {RewardType::PortfolioReturn, &one, r * 100.0},
             {RewardType::PortfolioReturn, &many, r * 100.0},
             {RewardType::CalmarRatio, &many, r * 100.0},
             {RewardType::LogReturn, &many, std::log(1.0 + r)},
             {RewardType::SharpeRatio, &one, 0.0},
             {RewardType::SharpeRatio, &many, (mean_of(history) - 0.05 / 252.0) / sd},
             {RewardType::RiskAdjustedReturn, &one, r * 100.0},
             {RewardType::RiskAdjustedReturn, &many, r * 100.0 - 10.0 * sd},
         }) {
        EXPECT_NEAR(reward_of(c.type, r, *c.history, terms), c.expected, 1e-12)
            << reward_type_names[static_cast<std::size_t>(c.type)] << " n=" << c.history->count();
    }
    // Without the risk terms: no risk-free rate, no penalty.
    const RewardTerms plain{0.0, false};
    EXPECT_EQ(reward_of(RewardType::RiskAdjustedReturn, r, many, plain), r * 100.0);
    EXPECT_NEAR(reward_of(RewardType::SharpeRatio, r, many, plain), mean_of(history) / sd, 1e-12);
}

TEST(Rewards, SharpeOfReturnsThatDoNotVaryIsZero) {
    // Divided by the 2^-52 floor, equal returns would give 0.1 / 2^-52 ≈ 4.5e14, and a flat
    // agent under a risk-free rate of 0.0252 would get -0.0001 / 2^-52 ≈ -4.5e11 every step.
    const struct {
        std::vector<double> returns;
        double risk_free_rate;
        double expected;
    } cases[] = {
        {{0.1, 0.1}, 0.0, 0.0},
        {{0.0, 0.0, 0.0}, 0.0252, 0.0},
        {{0.1, 0.1, 0.1}, 0.0, 0.0},  // a mean with rounding error still has no spread
        {{0.1, 0.2}, 0.0252, (0.15 - 0.0252 / 252.0) / sample_sd_of({0.1, 0.2})},
        // Spreads at the level of rounding: adjacent doubles, and the step returns of equity
        // growing by exactly 10 % and by exactly 0.01 % a step.
        {{0.1, std::nextafter(0.1, 1.0)}, 0.0, 0.0},
        {{0.1, 0.1, 0.1, 0.09999999999999994, 0.10000000000000006}, 0.0, 0.0},
        {{0.00010000000000002273, 9.999999999999748e-05, 9.999999999996168e-05, 0.00010000000000004263}, 0.0, 0.0},
        {{-0.5, std::nextafter(-0.5, 0.0)}, 0.0, 0.0},
        // Real spreads, however small, keep the formula.
        {{0.1, 0.1 + 1e-9}, 0.0, (0.1 + 0.5e-9) / sample_sd_of({0.1, 0.1 + 1e-9})},
        {{1e-12, 2e-12, 1.5e-12}, 0.0, 1.5e-12 / sample_sd_of({1e-12, 2e-12, 1.5e-12})},
        {{1e-4, 1e-4 + 1e-13}, 0.0, (1e-4 + 0.5e-13) / sample_sd_of({1e-4, 1e-4 + 1e-13})},
    };
    for (const auto& c : cases) {
        const ReturnStats stats = stats_of(c.returns);
        // Relative: a tiny spread's deviation differs between one pass and two in its last digits.
        EXPECT_NEAR(reward_of(RewardType::SharpeRatio, 0.0, stats, {c.risk_free_rate, true}), c.expected,
                    1e-6 * (1.0 + std::abs(c.expected)))
            << c.returns.size() << " returns from " << c.returns.front();
    }
}

// Closes of one unit held from `price` (long for side 1, short for −1) that make an equity
// of `capital` grow by the rates given in turn, one per step.
std::vector<double> growing_equity_closes(double capital, double price, int side, const std::vector<double>& rates,
                                          std::size_t steps) {
    std::vector<double> closes{price, price};
    long double equity = capital;
    for (std::size_t k = 0; k < steps; ++k) {
        equity *= 1.0L + static_cast<long double>(rates[k % rates.size()]);
        closes.push_back(static_cast<double>(price + side * (equity - capital)));
    }
    return closes;
}

TEST(Rewards, SharpeAtLeverageFollowsTheRoundingOfTheEquityTerms) {
    // A position worth far more than the equity rounds the step returns by the position's value
    // over the equity: with 1,000 holding a unit of 90,000, returns of exactly 0.1 % a step
    // spread by about 100 epsilons and the rewards reached 2.7e11. Real spreads keep the formula.
    const struct {
        double capital;
        double price;
        int side;
        std::vector<double> rates;
        bool real;
    } cases[] = {
        {1000.0, 90000.0, 1, {0.001}, false},
        {1000.0, 90000.0, 1, {0.00001}, false},
        {1000.0, 90000.0, -1, {0.001}, false},
        {1.0, 1e6, 1, {0.0001}, false},
        {1e5, 5e4, 1, {-0.001}, false},
        {1e6, 100.0, 1, {0.1}, false},
        {1000.0, 90000.0, 1, {0.01, 0.02}, true},
        {1000.0, 90000.0, -1, {0.01, 0.02}, true},
        {1000.0, 90000.0, 1, {0.001, 0.001 + 1e-9}, true},
        {1.0, 1e6, 1, {0.0001, 0.0002}, true},
    };
    constexpr std::size_t steps = 24;
    for (const auto& c : cases) {
        const std::vector<double> closes = growing_equity_closes(c.capital, c.price, c.side, c.rates, steps);
        RLEnvironment single(c.capital, 0.0, 0.0, 1, std::nullopt, RewardType::SharpeRatio);
        single.load_data(series(closes));
        ASSERT_TRUE(single.reset().has_value());
        MultiAssetRLEnvironment multi({"A"}, c.capital, 0.0, 0.0, 1, RewardType::SharpeRatio);
        multi.load_data("A", series(closes));
        ASSERT_TRUE(multi.reset().has_value());

        std::vector<double> single_returns, multi_returns, single_rewards, multi_rewards;
        double value = c.capital;
        const double action = c.side;
        for (std::size_t k = 0; k < steps; ++k) {
            const StepResult s = single.step(c.side);
            single_returns.push_back(*info_value(s.info, "step_return"));
            single_rewards.push_back(s.reward);
            const auto m = multi.step(std::span(&action, 1));
            ASSERT_TRUE(m.has_value());
            const double next = *info_value(m->info, "portfolio_value");
            multi_returns.push_back((next - value) / value);
            multi_rewards.push_back(m->reward);
            value = next;
        }
        for (const auto& [name, returns, rewards] :
             {std::tuple{"single", &single_returns, &single_rewards}, {"multi", &multi_returns, &multi_rewards}}) {
            const std::string where = std::string(name) + " from " + std::to_string(c.capital) + " at " +
                                      std::to_string(c.price) + ", rate " + std::to_string(c.rates[0]);
            ASSERT_NE(std::ranges::min(*returns), std::ranges::max(*returns)) << where;
            EXPECT_EQ((*rewards)[0], 0.0) << where;
            for (std::size_t n = 2; n <= steps; ++n) {
                const std::vector<double> seen(returns->begin(), returns->begin() + static_cast<std::ptrdiff_t>(n));
                const double expected = c.real ? mean_of(seen) / sample_sd_of(seen) : 0.0;
                EXPECT_NEAR((*rewards)[n - 1], expected, 1e-9 * std::abs(expected)) << where << ", step " << n;
            }
        }
    }
}

TEST(Rewards, DeviationIsFloored) {
    // Two equal returns: no deviation, so the penalty is ten times 2^-52.
    const ReturnStats equal = stats_of({0.01, 0.01});
    EXPECT_EQ(reward_of(RewardType::RiskAdjustedReturn, 0.01, equal, {}), 1.0 - 10.0 * std::ldexp(1.0, -52));
    // A NaN deviation floors as well.
    const ReturnStats with_nan = stats_of({nan, 0.01});
    EXPECT_EQ(reward_of(RewardType::RiskAdjustedReturn, 0.01, with_nan, {}), 1.0 - 10.0 * reward_floor);
}

TEST(Actions, DiscreteAndContinuous) {
    struct Discrete {
        std::int32_t action;
        std::int32_t desired;
    };
    for (const auto& [action, desired] : std::vector<Discrete>{{1, 1}, {2, -1}, {0, 0}, {-1, 0}, {3, 0}}) {
        EXPECT_EQ(desired_from_discrete(action), desired) << action;
    }
    struct Continuous {
        double action;
        std::int32_t desired;
    };
    for (const auto& [action, desired] : std::vector<Continuous>{
             {2.0, 1}, {0.34, 1}, {0.33, 0}, {0.2, 0}, {-0.33, 0}, {-0.34, -1}, {nan, 0}}) {
        EXPECT_EQ(desired_from_continuous(action), desired) << action;
    }
}

TEST(Features, ReferencePriceAndWindow) {
    const BarSeries bars = series({10.0, 0.0, 20.0});
    EXPECT_EQ(reference_price(bars, 0), 1.0);  // no bar before the first
    EXPECT_EQ(reference_price(bars, 1), 10.0);
    EXPECT_EQ(reference_price(bars, 2), 1.0);  // a zero close
    EXPECT_EQ(reference_price(bars, 4), 1.0);  // beyond the bars

    std::vector<double> out;
    append_window(out, bars, 3, 2);
    const double p = 20.0;
    const std::vector<double> expected{0.0 / p - 1.0, 1.0 / p - 1.0, -1.0 / p - 1.0, 0.0 / p - 1.0, std::log(2.0),
                                       20.0 / p - 1.0, 21.0 / p - 1.0, 19.0 / p - 1.0, 20.0 / p - 1.0, std::log(3.0)};
    EXPECT_EQ(out, expected);
    for (const auto& [step, window] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {4, 2}}) {
        out.clear();
        append_window(out, bars, step, window);  // not enough bars before, or past the end
        EXPECT_TRUE(out.empty()) << step;
    }
}

TEST(Features, LengthsThatCannotBeAllocated) {
    EXPECT_EQ(checked_length(5, 20, 3), 103u);
    EXPECT_THROW((void)checked_length(5, std::numeric_limits<std::uint64_t>::max() / 4, 3), std::bad_alloc);
    EXPECT_THROW((void)checked_length(1, std::numeric_limits<std::uint64_t>::max(), 1), std::bad_alloc);
}

TEST(RLEnvironmentReset, NeedsMoreBarsThanTheWindow) {
    RLEnvironment env(100000.0, 0.0, 0.0, 3);
    env.load_data(series({1, 2, 3}));
    const auto failed = env.reset();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(rl_error_message(failed.error()), "Data length must be greater than window size");
    EXPECT_EQ(env.current_step(), 3u);  // stands after the error

    env.load_data(series({1, 2, 3, 4}));
    const auto observation = env.reset();
    ASSERT_TRUE(observation.has_value());
    ASSERT_EQ(observation->size(), 5u * 3 + 3);
    EXPECT_EQ(std::vector<double>(observation->end() - 3, observation->end()), (std::vector<double>{1.0, 0.0, 0.0}));
    // The window is bars 0..2 against the close of bar 2.
    EXPECT_EQ((*observation)[0], 1.0 / 3.0 - 1.0);
    EXPECT_EQ((*observation)[14], std::log(3.0));

    // Window + 1 bars: the first step is already past the end.
    const StepResult step = env.step(1);
    EXPECT_TRUE(step.terminated);
    EXPECT_EQ(step.observation, std::vector<double>(5 * 3 + 3, 0.0));
    EXPECT_EQ(step.reward, 0.0);
    EXPECT_TRUE(step.info.empty());
    EXPECT_FALSE(env.engine().has_position());
}

TEST(RLEnvironmentStep, OpensHoldsAndReverses) {
    const std::vector<double> closes{100, 102, 101, 105, 103, 104};
    RLEnvironment env(1000.0, 0.1, 0.5, 1);
    env.load_data(series(closes));
    ASSERT_TRUE(env.reset().has_value());

    // Long at bar 1's close; the equity after is marked at bar 2.
    StepResult s = env.step(1);
    EXPECT_EQ(env.engine().position().side, "long");
    EXPECT_EQ(env.engine().position().entry_price, closes[1]);
    const double after = 1000.0 + (closes[2] - closes[1]);
    EXPECT_EQ(info_value(s.info, "portfolio_value"), after);
    EXPECT_EQ(info_value(s.info, "position_size"), 1.0);
    EXPECT_EQ(info_value(s.info, "step_return"), (after - 1000.0) / 1000.0);
    EXPECT_EQ(info_value(s.info, "pnl"), s.reward);
    EXPECT_EQ(s.reward, (after - 1000.0) / 1000.0 * 100.0);
    EXPECT_FALSE(s.terminated);
    // Two equity points per step: bar 1 before the action, bar 2 after the move.
    EXPECT_EQ(env.engine().equity_curve(), (LargeVector<double>{1000.0, 1000.0, after}));
    EXPECT_EQ(env.engine().equity_curve_timestamps(), (LargeVector<std::int64_t>{60000, 120000}));
    // Observation: capital / 100000, signed quantity, open flag.
    EXPECT_EQ(std::vector<double>(s.observation.end() - 3, s.observation.end()),
              (std::vector<double>{after / 100000.0, 1.0, 1.0}));

    // The same side again keeps the position.
    env.step(1);
    EXPECT_TRUE(env.engine().trades().empty());

    // Short from long: the long closes for Signal with slippage and fees at bar 3, the short opens there.
    env.step(-1);
    ASSERT_EQ(env.engine().trades().size(), 1u);
    const TradeResult& trade = env.engine().trades()[0];
    const double fill = closes[3] - 0.5;
    EXPECT_EQ(trade.exit_reason, ExitReason::Signal);
    EXPECT_EQ(trade.exit_price, fill);
    EXPECT_DOUBLE_EQ(trade.pnl, fill - closes[1] - (0.001 * closes[1] + 0.001 * fill));
    EXPECT_EQ(env.engine().position().side, "short");
    EXPECT_EQ(env.engine().position().entry_price, closes[3]);

    // A continuous 0.2 is flat: the short closes.
    env.step(desired_from_continuous(0.2));
    EXPECT_FALSE(env.engine().has_position());
    EXPECT_EQ(env.engine().trades().size(), 2u);
}

TEST(RLEnvironmentStep, ReturnIsZeroWithoutPositiveEquityBefore) {
    for (const double capital : {0.0, -50.0}) {
        RLEnvironment env(capital, 0.0, 0.0, 1);
        env.load_data(series({100, 101, 103, 104}));
        ASSERT_TRUE(env.reset().has_value());
        const StepResult s = env.step(1);  // opens at bar 1; the equity moves, but it was not positive
        EXPECT_NE(info_value(s.info, "portfolio_value"), capital);
        EXPECT_EQ(info_value(s.info, "step_return"), 0.0) << capital;
        EXPECT_EQ(s.reward, 0.0);
    }
}

TEST(RLEnvironmentStep, MultiplierScalesTheStepRewardOnly) {
    RLEnvironment plain(100000.0, 0.0, 0.0, 1, std::nullopt, RewardType::LogReturn, 1.0);
    RLEnvironment doubled(100000.0, 0.0, 0.0, 1, std::nullopt, RewardType::LogReturn, 2.0);
    for (RLEnvironment* env : {&plain, &doubled}) {
        env->load_data(series({100, 101, 103, 104}));
        ASSERT_TRUE(env->reset().has_value());
        env->step(1);
    }
    const StepResult a = plain.step(1);
    const StepResult b = doubled.step(1);
    const double r = *info_value(b.info, "step_return");
    EXPECT_EQ(b.reward, 2.0 * doubled.calculate_reward(r));
    EXPECT_EQ(b.reward, 2.0 * a.reward);
    EXPECT_EQ(info_value(b.info, "pnl"), b.reward);
}

TEST(RLEnvironmentStep, SharpeHistorySpansEpisodes) {
    RLEnvironment env(100000.0, 0.0, 0.0, 1, std::nullopt, RewardType::SharpeRatio);
    env.load_data(series({100, 101, 103, 102, 104}));
    ASSERT_TRUE(env.reset().has_value());
    std::vector<double> returns;
    StepResult s = env.step(1);
    returns.push_back(*info_value(s.info, "step_return"));
    EXPECT_EQ(s.reward, 0.0);  // one return so far
    s = env.step(1);
    returns.push_back(*info_value(s.info, "step_return"));
    EXPECT_NEAR(s.reward, mean_of(returns) / sample_sd_of(returns), 1e-9);

    // reset keeps the history: the new episode's first reward already reads three returns.
    ASSERT_TRUE(env.reset().has_value());
    s = env.step(-1);
    returns.push_back(*info_value(s.info, "step_return"));
    EXPECT_EQ(env.returns_history().count(), 3u);
    EXPECT_NEAR(s.reward, mean_of(returns) / sample_sd_of(returns), 1e-9);
}

TEST(RLEnvironmentStep, ExitRulesCloseBeforeTheAction) {
    ExitRules rules;
    rules.hold_bars = 3;
    RLEnvironment env(100000.0, 0.0, 0.0, 1, ExitController(rules));
    const std::vector<double> closes{100, 101, 102, 103, 104, 105, 106, 107};
    env.load_data(series(closes));
    ASSERT_TRUE(env.reset().has_value());
    env.step(1);  // opens at bar 1
    EXPECT_EQ(env.engine().exit_controller()->entry_time, 60000);
    env.step(1);
    env.step(1);
    EXPECT_TRUE(env.engine().trades().empty());
    env.step(1);  // the third following step: closed by the rule at bar 4, reopened there
    ASSERT_EQ(env.engine().trades().size(), 1u);
    EXPECT_EQ(env.engine().trades()[0].exit_reason, ExitReason::MaxBarsReached);
    EXPECT_EQ(env.engine().trades()[0].exit_price, closes[4]);
    EXPECT_EQ(env.engine().position().entry_price, closes[4]);
    EXPECT_EQ(env.engine().exit_controller()->bars_held, 0u);
    EXPECT_EQ(env.engine().exit_controller()->entry_time, 4 * 60000);
}

TEST(RLEnvironmentStep, LastStepCarriesTheEpisodeSummary) {
    const std::vector<double> closes{100, 101, 104, 102};
    RLEnvironment env(100000.0, 0.0, 0.0, 1);
    env.load_data(series(closes));
    ASSERT_TRUE(env.reset().has_value());
    env.step(1);                          // long at bar 1
    const StepResult last = env.step(1);  // action at bar 2, moves to the last bar
    ASSERT_TRUE(last.terminated);
    // The open position is valued at bar 2 (this step's action bar), not bar 3.
    EXPECT_EQ(info_value(last.info, "total_trades"), 1.0);
    EXPECT_EQ(info_value(last.info, "winning_trades"), closes[2] > closes[1] ? 1.0 : 0.0);
    EXPECT_EQ(info_value(last.info, "losing_trades"), 0.0);
    const BacktestResult expected = env.engine().generate_backtest_result(true, PricePoint{2 * 60000, closes[2]});
    EXPECT_EQ(info_value(last.info, "total_return"), expected.total_return);
    for (const auto& [key, value] : expected.metrics) EXPECT_EQ(info_value(last.info, key), value) << key;
    for (const auto& [key, value] : expected.trade_analysis) EXPECT_EQ(info_value(last.info, key), value) << key;
    EXPECT_TRUE(env.engine().has_position());  // the summary changes nothing

    // Past the end: zeros, nothing changes.
    const std::size_t points = env.engine().equity_curve().size();
    const StepResult past = env.step(-1);
    EXPECT_TRUE(past.terminated);
    EXPECT_TRUE(past.info.empty());
    EXPECT_EQ(past.observation, std::vector<double>(8, 0.0));
    EXPECT_EQ(env.engine().equity_curve().size(), points);
    EXPECT_EQ(env.engine().position().side, "long");
}

TEST(RLEnvironmentResult, OpenPositionListedAtTheCurrentBar) {
    const std::vector<double> closes{100, 101, 104, 102, 99};
    RLEnvironment env(100000.0, 0.0, 0.0, 1);
    EXPECT_TRUE(env.get_backtest_result().trades.empty());  // no bars
    env.load_data(series(closes));
    ASSERT_TRUE(env.reset().has_value());
    env.step(-1);  // short at bar 1, now at bar 2
    const BacktestResult first = env.get_backtest_result();
    ASSERT_EQ(first.trades.size(), 1u);
    EXPECT_EQ(first.trades[0].exit_price, closes[2]);
    EXPECT_EQ(first.trades[0].exit_time, 2 * 60000);
    EXPECT_EQ(first.trades[0].returns, (closes[1] - closes[2]) / closes[1]);
    EXPECT_EQ(env.get_backtest_result().trades.size(), 1u);  // asking again adds nothing
    EXPECT_TRUE(env.engine().has_position());

    // Bars replaced by fewer than the current step: the last bar prices it.
    env.load_data(series({100, 90}));
    EXPECT_EQ(env.get_backtest_result().trades[0].exit_price, 90.0);
}

TEST(RLEnvironmentObservation, WithoutResetAndAfterShorterData) {
    RLEnvironment env(100000.0, 0.0, 0.0, 2);
    env.load_data(series({100, 101, 102, 103, 104}));
    EXPECT_EQ(env.get_observation().size(), 3u);  // step 0: no window yet
    EXPECT_EQ(env.step(1).observation.size(), 3u);
    EXPECT_EQ(env.step(1).observation.size(), 13u);

    env.load_data(series({100}));  // fewer bars than the current step
    EXPECT_EQ(env.get_observation().size(), 3u);
    EXPECT_EQ(env.get_graph_observation().x.size(), 1u);
    EXPECT_TRUE(env.step(1).terminated);

    RLEnvironment empty;
    EXPECT_TRUE(empty.step(1).terminated);  // no bars at all
    EXPECT_EQ(empty.get_observation(), (std::vector<double>{1.0, 0.0, 0.0}));
}

TEST(RLEnvironmentGraph, NodesAndEdges) {
    const std::vector<double> closes{100, 101, 102, 103, 104};
    RLEnvironment env(100000.0, 0.0, 0.0, 3);
    env.load_data(series(closes));
    ASSERT_TRUE(env.reset().has_value());
    env.step(-1);
    const GraphObservation g = env.get_graph_observation();
    ASSERT_EQ(g.x.size(), 4u);
    EXPECT_EQ(g.x[0], bar_features(series(closes)[1], closes[3]));
    EXPECT_EQ(g.x[3], (BarFeatures{env.engine().current_capital() / 100000.0, 1.0, -1.0, 1.0, 0.0}));
    EXPECT_EQ(g.node_types, (std::vector<std::int32_t>{0, 0, 0, 1}));
    using Edge = std::array<std::uint64_t, 2>;
    EXPECT_EQ(g.edge_index, (std::vector<Edge>{{0, 1}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}));

    // Before the window fills: only the portfolio node, numbered 0, and no edges. Written for
    // a full window of 3 there would be five edges naming nodes 0 to 3 of a one-node graph.
    for (const std::uint64_t step : {0, 1, 2}) {
        RLEnvironment early(100000.0, 0.0, 0.0, 3);
        early.load_data(series(closes));
        for (std::uint64_t k = 0; k < step; ++k) early.step(0);
        ASSERT_EQ(early.current_step(), step);
        const GraphObservation e = early.get_graph_observation();
        EXPECT_EQ(e.x.size(), 1u) << step;
        EXPECT_EQ(e.node_types, (std::vector<std::int32_t>{1})) << step;
        EXPECT_TRUE(e.edge_index.empty()) << step;
    }

    // Window 0: the portfolio node alone, without edges.
    RLEnvironment none(100000.0, 0.0, 0.0, 0);
    none.load_data(series(closes));
    ASSERT_TRUE(none.reset().has_value());
    EXPECT_EQ(none.get_graph_observation().x.size(), 1u);
    EXPECT_TRUE(none.get_graph_observation().edge_index.empty());
}

}  // namespace
}  // namespace vyr

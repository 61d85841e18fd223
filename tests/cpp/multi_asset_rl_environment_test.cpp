/*
 * Exercises the multi-asset reinforcement-learning environment through load_data, reset, step with
 * one action per listed symbol, and its flat and graph observations. Most tests build an
 * environment over the fixed closes a_closes and b_closes, reset it and step it. They then compare
 * the reported portfolio value, reward and engine state with values traced by hand from those
 * closes. The checks also fix the rules the environment keeps: reset validates each listed symbol
 * in list order, a refused step leaves the step counter and returns history unchanged, and the
 * first listed symbol's bars decide when the episode ends.
 */
#include "core/multi_asset_rl_environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {
namespace {

// Bars a minute apart: open = close, high = close + 1, low = close − 1, volume = index.
BarSeries series(const std::vector<double>& closes) {
    BarSeries bars;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i];
        // Timestamps step by 60000 milliseconds, so bar 3 is stamped 180000.
        bars.push_back(Bar{static_cast<std::int64_t>(i) * 60000, c, c + 1.0, c - 1.0, c, static_cast<double>(i)});
    }
    return bars;
}

// Checks that info holds exactly one pair, named portfolio_value, and returns its value; at(0)
// throws on an empty info, so the test fails instead of reading past the end.
double portfolio_value(const StepResult& result) {
    EXPECT_EQ(result.info.size(), 1u);
    EXPECT_EQ(result.info.at(0).first, "portfolio_value");
    return result.info.at(0).second;
}

// A has six bars and B seven, so a test can tell which symbol's length ends an episode.
const std::vector<double> a_closes{100, 101, 103, 102, 106, 104};
const std::vector<double> b_closes{50, 49, 48, 50, 47, 49, 51};

// Loads both A and B whatever the symbol list holds, so an environment over A alone still carries
// B's bars; the fourth constructor argument always stays 0.
MultiAssetRLEnvironment loaded(std::vector<std::string> symbols, std::uint64_t window,
                               RewardType reward = RewardType::PortfolioReturn, double capital = 100000.0,
                               double commission = 0.0) {
    MultiAssetRLEnvironment env(std::move(symbols), capital, commission, 0.0, window, reward);
    env.load_data("A", series(a_closes));
    env.load_data("B", series(b_closes));
    return env;
}

// One environment with window 3 runs through every case, and each case adds at most one load, so
// loads pile up and the error moves from A to C as their data grows. The counts show reset needs
// at least window + 2 bars per symbol: 3 and 4 bars fail, 5 pass. The step counter reads 3 after
// every reset, failed or not.
TEST(MultiAssetReset, ChecksSymbolsInOrder) {
    MultiAssetRLEnvironment env({"A", "B", "C"}, 100000.0, 0.0, 0.0, 3);
    env.load_data("B", series(b_closes));
    env.load_data("C", series({1, 2}));
    struct Case {
        const char* load;  // symbol to load before the reset, or nothing
        std::vector<double> closes;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {nullptr, {}, "Missing data for symbol: A"},  // A first, though later symbols are loaded
             {"A", {1, 2, 3}, "Data for A is too short"},  // not more bars than the window
             // Window + 1 bars would start an episode that ends before its first step.
             {"A", {1, 2, 3, 4}, "Data for A is too short"},
             {"A", a_closes, "Data for C is too short"},
             {"C", {}, "Data for C is too short"},  // an empty table counts as loaded
             {"C", {1, 2, 3, 4}, "Data for C is too short"},
             {"C", {1, 2, 3, 4, 5}, ""},
         }) {
        if (c.load != nullptr) env.load_data(c.load, series(c.closes));
        const auto result = env.reset();
        // An empty expected message stands for success, so one comparison covers both outcomes.
        EXPECT_EQ(result.has_value() ? std::string() : rl_error_message(result.error()), c.message);
        EXPECT_EQ(env.current_step(), 3u);
    }
}

// Window 3 with 5 bars, the fewest reset accepts, gives one step: the long enters at bar 3's close
// of 4 and is marked at bar 4's close of 5, a gain of 1.
TEST(MultiAssetReset, TheShortestEpisodeHasOneStep) {
    MultiAssetRLEnvironment env({"A"}, 100000.0, 0.0, 0.0, 3);
    env.load_data("A", series({1, 2, 3, 4, 5}));
    ASSERT_TRUE(env.reset().has_value());
    const std::vector<double> actions{1.0};
    const auto result = env.step(actions);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->terminated);
    EXPECT_EQ(portfolio_value(*result), 100000.0 + 1.0);
}

TEST(MultiAssetReset, ObservationLayout) {
    MultiAssetRLEnvironment env = loaded({"A", "B"}, 3, RewardType::PortfolioReturn, 250000.0);
    const auto observation = env.reset();
    ASSERT_TRUE(observation.has_value());
    // Two symbols × 5 features × window 3 make 30 values, followed by two portfolio values.
    ASSERT_EQ(observation->size(), 2u * 5 * 3 + 2);
    // With 250000 of capital the first portfolio value is 2.5, the capital divided by 100000; the
    // second is 0 before any step.
    EXPECT_EQ((*observation)[30], 2.5);
    EXPECT_EQ((*observation)[31], 0.0);
    // Symbol B's block starts after A's 15 values, against B's close of bar 2.
    EXPECT_EQ((*observation)[15], b_closes[0] / b_closes[2] - 1.0);
    // Each symbol's window covers bars 0 to 2 and is measured against the close of bar 2, the bar
    // just before the current step of 3.
    EXPECT_EQ((*observation)[0], a_closes[0] / a_closes[2] - 1.0);
}

// Window 1 puts the reset at step 1; one action for two symbols is refused before anything moves,
// so the step stays 1 and no return is recorded.
TEST(MultiAssetStep, WrongActionCountChangesNothing) {
    MultiAssetRLEnvironment env = loaded({"A", "B"}, 1);
    ASSERT_TRUE(env.reset().has_value());
    const std::vector<double> one{0.5};
    const auto result = env.step(one);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(rl_error_message(result.error()), "Number of actions must match number of symbols");
    EXPECT_EQ(env.current_step(), 1u);
    EXPECT_EQ(env.returns_history().count(), 0u);
}

TEST(MultiAssetStep, OpensAndClosesPerSymbol) {
    MultiAssetRLEnvironment env = loaded({"A", "B"}, 1, RewardType::PortfolioReturn, 100000.0, 0.1);
    ASSERT_TRUE(env.reset().has_value());
    // Magnitude 0.5 already opens a position; both entries take the close of bar 1, the current
    // bar after a reset with window 1.
    const std::vector<double> open{0.5, -0.5};
    const auto first = env.step(open);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(env.engine("A").position().side, "long");
    EXPECT_EQ(env.engine("A").position().entry_price, a_closes[1]);
    EXPECT_EQ(env.engine("B").position().side, "short");
    EXPECT_EQ(env.engine("B").position().entry_price, b_closes[1]);
    // Both gains marked at bar 2; no fees until a close.
    const double value = 100000.0 + (a_closes[2] - a_closes[1]) + (b_closes[1] - b_closes[2]);
    EXPECT_EQ(portfolio_value(*first), value);
    // The reward is the step's portfolio return in percent: A gains 103 − 101 = 2 and B gains 49 −
    // 48 = 1, so the value is 100003 and the reward 0.003.
    EXPECT_EQ(first->reward, (value - 100000.0) / 100000.0 * 100.0);

    // Actions of ±0.33 close both positions, and each exit is recorded with reason Signal.
    const std::vector<double> close{0.33, -0.33};
    ASSERT_TRUE(env.step(close).has_value());
    for (const char* symbol : {"A", "B"}) {
        ASSERT_EQ(env.engine(symbol).trades().size(), 1u) << symbol;
        EXPECT_EQ(env.engine(symbol).trades()[0].exit_reason, ExitReason::Signal);
        EXPECT_FALSE(env.engine(symbol).has_position());
    }
}

// The value after the close equals capital plus the trade's pnl as the engine recorded it, so
// whatever the 0.1 commission charged is already inside it.
TEST(MultiAssetStep, ClosedTradeCountsInThePortfolio) {
    MultiAssetRLEnvironment env = loaded({"A"}, 1, RewardType::PortfolioReturn, 100000.0, 0.1);
    ASSERT_TRUE(env.reset().has_value());
    const std::vector<double> long_action{1.0};
    const std::vector<double> flat{0.0};
    ASSERT_TRUE(env.step(long_action).has_value());
    const auto closed = env.step(flat);
    ASSERT_TRUE(closed.has_value());
    const double p = env.engine("A").trades().at(0).pnl;
    EXPECT_EQ(portfolio_value(*closed), 100000.0 + p);
}

TEST(MultiAssetStep, RewardsWithoutRiskTerms) {
    // RiskAdjustedReturn and CalmarRatio follow PortfolioReturn step for step.
    std::vector<std::vector<double>> rewards;
    for (const RewardType type : {RewardType::PortfolioReturn, RewardType::RiskAdjustedReturn, RewardType::CalmarRatio}) {
        MultiAssetRLEnvironment env = loaded({"A", "B"}, 1, type);
        ASSERT_TRUE(env.reset().has_value());
        std::vector<double> row;
        // The second step flips B from short to long and the third flips A to short while closing
        // B, so reversals and closes are compared, not only opens.
        for (const std::vector<double>& actions : std::vector<std::vector<double>>{{1, -1}, {1, 1}, {-1, 0}}) {
            row.push_back(env.step(actions)->reward);
        }
        rewards.push_back(row);
    }
    EXPECT_EQ(rewards[1], rewards[0]);
    EXPECT_EQ(rewards[2], rewards[0]);
}

// The Sharpe reward is 0 on an episode's first step; on the second it is the mean of the two step
// returns over the square root of their summed squared deviations. Both episodes expect the same
// numbers, which holds only if reset empties the returns history.
TEST(MultiAssetStep, ResetClearsTheSharpeHistory) {
    MultiAssetRLEnvironment env = loaded({"A", "B"}, 1, RewardType::SharpeRatio);
    const std::vector<double> actions{1.0, -1.0};
    for (int episode = 0; episode < 2; ++episode) {
        ASSERT_TRUE(env.reset().has_value());
        std::vector<double> returns;
        double before = 100000.0;
        for (int i = 0; i < 2; ++i) {
            const auto result = env.step(actions);
            const double after = portfolio_value(*result);
            returns.push_back((after - before) / before);
            before = after;
            if (i == 0) {
                EXPECT_EQ(result->reward, 0.0);
            } else {
                const double mean = (returns[0] + returns[1]) / 2.0;
                const double sd = std::sqrt((returns[0] - mean) * (returns[0] - mean) +
                                            (returns[1] - mean) * (returns[1] - mean));
                EXPECT_NEAR(result->reward, mean / sd, 1e-9);
            }
        }
    }
}

TEST(MultiAssetStep, EpisodeEndsWithTheFirstSymbol) {
    // B has more bars than A; the episode ends when A's run out.
    MultiAssetRLEnvironment env = loaded({"A", "B"}, 1);
    ASSERT_TRUE(env.reset().has_value());
    const std::vector<double> actions{0.0, 0.0};
    std::size_t steps = 0;
    bool terminated = false;
    while (!terminated) {
        const auto result = env.step(actions);
        ASSERT_TRUE(result.has_value());
        terminated = result->terminated;
        ++steps;
    }
    // From step 1 over A's six bars there are 6 − 2 = 4 steps, ending on step 5, A's last bar.
    EXPECT_EQ(steps, a_closes.size() - 2);
    // Past the end the step is refused and nothing changes.
    const auto past = env.step(actions);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind, RlError::EpisodeEnded);
    // The refused step leaves the counter on A's last index and adds no return, so the history
    // still holds one return per accepted step.
    EXPECT_EQ(env.current_step(), a_closes.size() - 1);
    EXPECT_EQ(env.returns_history().count(), steps);
}

// B is listed first, so B's seven bars set the episode length while A has only six.
TEST(MultiAssetStep, RefusesSymbolsWithoutTheNextBar) {
    MultiAssetRLEnvironment env({"B", "A"}, 100000.0, 0.0, 0.0, 1);
    const std::vector<double> actions{0.0, 0.0};
    env.load_data("B", series(b_closes));
    // A step before any reset already checks every listed symbol's data and names A, the one not
    // loaded.
    auto missing = env.step(actions);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(rl_error_message(missing.error()), "Missing data for symbol: A");

    env.load_data("A", series(a_closes));
    ASSERT_TRUE(env.reset().has_value());
    while (env.current_step() < a_closes.size() - 1) {
        ASSERT_TRUE(env.step(actions).has_value());
    }
    // B, the first symbol, goes on, but A has no bar to move to.
    auto short_data = env.step(actions);
    ASSERT_FALSE(short_data.has_value());
    // Moving to step 6 would need a seventh bar for A, so the step is refused and the counter
    // stays at 5.
    EXPECT_EQ(rl_error_message(short_data.error()), "Data for A is too short");
    EXPECT_EQ(env.current_step(), a_closes.size() - 1);
}

// Both entries of the repeated A drive one engine, so the long and the short of one step pass
// through it in order.
TEST(MultiAssetStep, RepeatedSymbolSharesOneEngine) {
    MultiAssetRLEnvironment env = loaded({"A", "A"}, 1);
    ASSERT_TRUE(env.reset().has_value());
    // Long then short in the same step: the long closes at once, the short stays.
    const std::vector<double> actions{1.0, -1.0};
    const auto result = env.step(actions);
    ASSERT_TRUE(result.has_value());
    const BaseTradingEngine& engine = env.engine("A");
    ASSERT_EQ(engine.trades().size(), 1u);
    // The long closes at the price it opened at, bar 1's close of 101, so its pnl is 0.
    EXPECT_EQ(engine.trades()[0].pnl, 0.0);
    EXPECT_EQ(engine.position().side, "short");
    // The gain is 101 − 103 = −2, so the reported value is 99996 while the graph's portfolio node
    // reads 99998 / 100000.
    const double gain = a_closes[1] - a_closes[2];
    EXPECT_EQ(portfolio_value(*result), 100000.0 + 2.0 * gain);  // counted once per entry
    const GraphObservation graph = env.get_graph_observation();
    EXPECT_EQ(graph.x.back()[0], (100000.0 + gain) / 100000.0);  // once per engine
    EXPECT_EQ(graph.x.size(), 2u * 1 + 1);
}

// With capital 0 the value before the step is 0, so the reward divides by reward_floor instead;
// the long's mark of 103 − 101 = 2 is the whole value after.
TEST(MultiAssetStep, FloorsTheValueBefore) {
    MultiAssetRLEnvironment env = loaded({"A"}, 1, RewardType::PortfolioReturn, 0.0);
    ASSERT_TRUE(env.reset().has_value());
    const std::vector<double> actions{1.0};
    const auto result = env.step(actions);
    const double after = portfolio_value(*result);
    EXPECT_EQ(after, a_closes[2] - a_closes[1]);
    EXPECT_EQ(result->reward, after / reward_floor * 100.0);
}

// With no symbols the observation holds only the two portfolio values, and the first step with no
// actions ends the episode with reward 0.
TEST(MultiAssetStep, NoSymbols) {
    MultiAssetRLEnvironment env({}, 100000.0, 0.0, 0.0, 2);
    const auto observation = env.reset();
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(*observation, (std::vector<double>{1.0, 0.0}));
    const auto result = env.step({});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->terminated);
    EXPECT_EQ(result->reward, 0.0);
    EXPECT_TRUE(env.get_graph_observation().edge_index.empty());
}

TEST(MultiAssetObservation, GraphNodesAndEdges) {
    MultiAssetRLEnvironment env = loaded({"A", "B"}, 2);
    // Before the reset the windows are not there: the portfolio node alone, numbered 0, and
    // no edge (written for full windows, six would name nodes 0 to 4).
    const GraphObservation early = env.get_graph_observation();
    EXPECT_EQ(early.x.size(), 1u);
    EXPECT_EQ(early.node_types, (std::vector<std::int32_t>{1}));
    EXPECT_TRUE(early.edge_index.empty());
    EXPECT_EQ(env.get_observation().size(), 2u);
    ASSERT_TRUE(env.reset().has_value());
    const GraphObservation g = env.get_graph_observation();
    ASSERT_EQ(g.x.size(), 5u);
    // Nodes 0–1 are A's bars 0 and 1, nodes 2–3 B's, node 4 the portfolio; node 2 holds B's bar 0
    // measured against B's close of bar 1, the last bar of its window.
    EXPECT_EQ(g.x[2], bar_features(series(b_closes)[0], b_closes[1]));
    EXPECT_EQ(g.x[4], (BarFeatures{1.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(g.node_types, (std::vector<std::int32_t>{0, 0, 0, 0, 1}));
    using Edge = std::array<std::uint64_t, 2>;
    // Edges link consecutive bars of one symbol, then join every bar node to the portfolio node.
    EXPECT_EQ(g.edge_index, (std::vector<Edge>{{0, 1}, {2, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4}}));

    // Bars replaced by fewer than the current step: no windows, no crash.
    env.load_data("B", series({1}));
    EXPECT_EQ(env.get_observation().size(), 2u);
    EXPECT_EQ(env.get_graph_observation().x.size(), 1u);
    EXPECT_TRUE(env.get_graph_observation().edge_index.empty());
}

}  // namespace
}  // namespace vyr

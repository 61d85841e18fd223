/*
 * Exercises splitting one base engine's capital across several strategies and joining their
 * backtests into one portfolio result. PortfolioRun::prepare checks that names and weights match
 * the strategy count. Then, per strategy in order, next_engine hands out a copy of the base with
 * its capital scaled by that strategy's weight, and join takes the strategy's result; finish,
 * called on the moved run, builds the combined result. The checks fix how that result is formed:
 * each trade keeps its fields but has its pnl scaled by its weight, and the equity curve is the
 * full capital plus every run's weighted profit, extended over the longest run.
 */
#include "core/multi_strategy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/trading_engine.hpp"

namespace vyr {
namespace {

constexpr double capital = 100000.0;
// Bars are stamped in seconds one day apart, so bar k sits at k × 86400.
constexpr std::int64_t day = 86400;

// Bars one day apart with the given closes (open, high and low equal to the close).
std::vector<Bar> bars(const std::vector<double>& closes) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double c = closes[i];
        out.push_back(Bar{static_cast<std::int64_t>(i) * day, c, c, c, c, 1.0});
    }
    return out;
}

// Signals carry only a direction, 1 long, −1 short, 0 flat, with both optional fields left empty.
std::vector<EnhancedSignal> plain(const std::vector<std::int32_t>& values) {
    std::vector<EnhancedSignal> signals;
    for (const std::int32_t v : values) signals.push_back(EnhancedSignal{v, std::nullopt, std::nullopt});
    return signals;
}

// Positional arguments are capital, commission, slippage, contract size, the dynamic
// take-profit/stop-loss flag and the exit controller, as the accessors checked further down
// confirm.
BaseTradingEngine make_base(double commission = 0.0, std::optional<ExitController> controller = std::nullopt) {
    return BaseTradingEngine(capital, commission, 0.0, 1.0, false, std::move(controller));
}

// Every strategy's run as the Python method drives it: its own engine, reset, the bar loop.
MultiStrategyResult run_all(const BaseTradingEngine& base, const std::vector<Bar>& data,
                            const std::vector<std::vector<EnhancedSignal>>& signals,
                            std::optional<std::vector<std::string>> names = std::nullopt,
                            std::optional<std::vector<double>> weights = std::nullopt) {
    auto portfolio = PortfolioRun::prepare(base, signals.size(), std::move(names), std::move(weights));
    EXPECT_TRUE(portfolio.has_value());
    for (const auto& s : signals) {
        // Each strategy takes its engine, resets it and runs its own signals; join follows in the
        // same order, and results then line up with names by position.
        BaseTradingEngine engine = portfolio->next_engine();
        engine.reset();
        portfolio->join(run_backtest_loop(engine, data, s));
    }
    // finish works on an rvalue, so the run is moved from and not used again.
    return std::move(*portfolio).finish();
}

// Names count from start + 1 up to the end bound; a start at or past the end gives none.
TEST(MultiStrategy, DefaultNames) {
    EXPECT_EQ(default_strategy_names(0, 3), (std::vector<std::string>{"Strategy_1", "Strategy_2", "Strategy_3"}));
    EXPECT_EQ(default_strategy_names(2, 4), (std::vector<std::string>{"Strategy_3", "Strategy_4"}));
    EXPECT_TRUE(default_strategy_names(3, 3).empty());
    EXPECT_TRUE(default_strategy_names(5, 3).empty());
}

TEST(MultiStrategy, WeightedTradesScaleOnlyThePnl) {
    TradeResult trade;
    trade.side = "short";
    trade.pnl = 8.0;
    trade.returns = 4.0;
    trade.commission_amount = 0.5;
    trade.take_profit = 90.0;
    // A negative weight of −0.25 turns pnl 8 into −2; returns, commission, side and take_profit
    // stay as they were.
    const LargeVector<TradeResult> weighted = weight_strategy_trades(std::vector<TradeResult>{trade}, -0.25);
    ASSERT_EQ(weighted.size(), 1u);
    EXPECT_EQ(weighted[0].pnl, -2.0);
    EXPECT_EQ(weighted[0].returns, 4.0);
    EXPECT_EQ(weighted[0].commission_amount, 0.5);
    EXPECT_EQ(weighted[0].side, "short");
    EXPECT_EQ(weighted[0].take_profit, 90.0);
}

TEST(MultiStrategy, NamesAndWeightsOnePerStrategy) {
    const BaseTradingEngine base = make_base();
    auto defaults = PortfolioRun::prepare(base, 4, std::nullopt, std::nullopt);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->names(), default_strategy_names(0, 4));
    // Without weights each strategy gets an equal share, 1 / 4 here.
    EXPECT_EQ(defaults->weights(), (std::vector<double>{0.25, 0.25, 0.25, 0.25}));

    using Names = std::optional<std::vector<std::string>>;
    using Weights = std::optional<std::vector<double>>;
    // Duplicate names pass and weights are not normalized; a count of 0 accepts absent or empty
    // lists but not a filled one.
    const struct {
        std::size_t count;
        Names names;
        Weights weights;
        bool accepted;
    } cases[] = {
        {2, Names({"a", "a"}), Weights({1.0, 1.0}), true},  // duplicate names, weights as given
        {2, Names({"a"}), std::nullopt, false},
        {2, std::nullopt, Weights({1.0, 2.0, 3.0}), false},
        {0, std::nullopt, std::nullopt, true},
        {0, Names(std::vector<std::string>{}), Weights(std::vector<double>{}), true},
        {0, Names({"a"}), std::nullopt, false},
        {0, std::nullopt, Weights(std::vector<double>{1.0}), false},
    };
    for (const auto& c : cases) {
        const auto run = PortfolioRun::prepare(base, c.count, c.names, c.weights);
        EXPECT_EQ(run.has_value(), c.accepted) << c.count;
        if (!run) {
            // A mismatch of names or of weights gives the same LengthMismatch error and text.
            EXPECT_EQ(run.error(), MultiStrategyError::LengthMismatch);
            EXPECT_EQ(multi_strategy_error_text(run.error()),
                      "Strategies, names, and weights must have the same length");
        }
    }
}

TEST(MultiStrategy, EachStrategyEngineIsACopyWithItsShareOfTheCapital) {
    ExitController controller(ExitRules::hold_bars_only(3));
    controller.bars_held = 2;
    controller.entry_time = 77;
    const BaseTradingEngine base(capital, 0.1, 0.5, 2.0, true, controller);
    auto portfolio = PortfolioRun::prepare(base, 2, std::nullopt, std::vector<double>{0.3, 1.5});
    ASSERT_TRUE(portfolio.has_value());

    // The first engine keeps the base's costs, flag and controller with its state, while its
    // initial capital, current capital and one-point curve become 0.3 × 100000 = 30000.
    const BaseTradingEngine first = portfolio->next_engine();
    EXPECT_EQ(first.initial_capital(), 0.3 * capital);
    EXPECT_EQ(first.current_capital(), 0.3 * capital);
    EXPECT_EQ(first.equity_curve(), LargeVector<double>{0.3 * capital});
    EXPECT_EQ(first.commission(), 0.1);
    EXPECT_EQ(first.slippage(), 0.5);
    EXPECT_EQ(first.contract_size(), 2.0);
    EXPECT_TRUE(first.enable_dynamic_tp_sl());
    EXPECT_EQ(first.exit_controller(), controller);

    // The first result is joined before the second engine is asked for, the order run_all uses;
    // weight 1.5 then gives 150000, and the base keeps its 100000.
    portfolio->join(first.generate_backtest_result(false, std::nullopt));
    EXPECT_EQ(portfolio->next_engine().initial_capital(), 1.5 * capital);
    EXPECT_EQ(base.initial_capital(), capital);
}

TEST(MultiStrategy, TwoStrategiesWithoutWeightsShareTheCapital) {
    const BaseTradingEngine base = make_base(0.1);
    const std::vector<Bar> data = bars({100, 110, 120, 90});
    // A long over bars 0..2 (+20 before fees), and a short over bars 1..3 (+20 before fees).
    const MultiStrategyResult result = run_all(base, data, {plain({1, 1, 0, 0}), plain({0, -1, -1, 0})});

    ASSERT_EQ(result.strategies.size(), 2u);
    EXPECT_EQ(result.strategies[0].name, "Strategy_1");
    EXPECT_EQ(result.strategies[1].name, "Strategy_2");
    const BacktestResult& a = result.strategies[0].result;
    const BacktestResult& b = result.strategies[1].result;
    // Default weights of one half give each run 50000, and its total_return is measured against
    // that share.
    EXPECT_EQ(a.initial_capital, capital / 2);
    EXPECT_EQ(b.initial_capital, capital / 2);
    EXPECT_EQ(a.total_return, (a.final_capital - capital / 2) / (capital / 2));
    ASSERT_EQ(a.trades.size(), 1u);
    ASSERT_EQ(b.trades.size(), 1u);

    const BacktestResult& p = result.portfolio_result;
    EXPECT_EQ(p.initial_capital, capital);
    // Grouped by strategy; pnl weighted by one half, commission as paid.
    ASSERT_EQ(p.trades.size(), 2u);
    // Portfolio trades follow strategy order; each pnl is halved while commission_amount, summed
    // into total_commission, stays as paid.
    EXPECT_EQ(p.trades[0].pnl, a.trades[0].pnl * 0.5);
    EXPECT_EQ(p.trades[1].pnl, b.trades[0].pnl * 0.5);
    EXPECT_EQ(p.trades[1].side, "short");
    EXPECT_EQ(p.total_commission, a.trades[0].commission_amount + b.trades[0].commission_amount);
    EXPECT_EQ(p.total_trades, 2u);
    EXPECT_EQ(p.winning_trades, 2u);

    // Each point: the whole capital plus each strategy's weighted profit so far.
    ASSERT_EQ(p.equity_curve.size(), 5u);
    for (std::size_t j = 0; j < p.equity_curve.size(); ++j) {
        const double expected =
            capital + 0.5 * (a.equity_curve[j] - capital / 2) + 0.5 * (b.equity_curve[j] - capital / 2);
        EXPECT_DOUBLE_EQ(p.equity_curve[j], expected) << j;
    }
    EXPECT_EQ(p.equity_curve.front(), capital);
    EXPECT_EQ(p.equity_curve_timestamps, a.equity_curve_timestamps);
    EXPECT_EQ(p.final_capital, p.equity_curve.back());
    EXPECT_DOUBLE_EQ(p.final_capital, capital + p.trades[0].pnl + p.trades[1].pnl);
    EXPECT_EQ(p.total_return, (p.final_capital - capital) / capital);
    // The drawdown series has one entry per timestamp, 4, one fewer than the curve.
    EXPECT_EQ(p.drawdown_series.size(), 4u);
    EXPECT_EQ(p.metrics.count("max_drawdown"), 1u);
    EXPECT_EQ(p.trade_analysis.count("avg_win"), 1u);
}

TEST(MultiStrategy, WeightsAreUsedAsGiven) {
    const BaseTradingEngine base = make_base();
    const std::vector<Bar> data = bars({100, 110, 105});
    const auto long_then_flat = plain({1, 0, 0});  // +10
    const auto short_throughout = plain({-1, -1, -1});  // −5 at the end of data

    const MultiStrategyResult ones = run_all(base, data, {long_then_flat, short_throughout}, std::nullopt,
                                             std::vector<double>{1.0, 1.0});
    EXPECT_EQ(ones.strategies[0].result.initial_capital, capital);
    EXPECT_EQ(ones.strategies[1].result.initial_capital, capital);
    // With weights of 1 the long closes at bar 1 for +10 while the short is marked −10 there, so
    // the curve stays flat until bar 2, where the short's −5 leaves +5.
    EXPECT_EQ(ones.portfolio_result.equity_curve, (LargeVector<double>{capital, capital, capital, capital + 5.0}));

    // With weights 0 and −2 the long counts for nothing, and the short's −10 at bar 1 and −5 at
    // the end become +20 and +10.
    const MultiStrategyResult mixed = run_all(base, data, {long_then_flat, short_throughout}, std::nullopt,
                                              std::vector<double>{0.0, -2.0});
    const BacktestResult& zero = mixed.strategies[0].result;
    EXPECT_EQ(zero.initial_capital, 0.0);
    EXPECT_TRUE(std::isinf(zero.total_return));  // its own profit against a capital of 0
    const BacktestResult& p = mixed.portfolio_result;
    ASSERT_EQ(p.trades.size(), 2u);
    EXPECT_EQ(p.trades[0].pnl, 0.0);     // neither a win nor a loss
    EXPECT_EQ(p.trades[1].pnl, 10.0);    // a losing short made a winner
    EXPECT_EQ(p.winning_trades, 1u);
    EXPECT_EQ(p.losing_trades, 0u);
    EXPECT_EQ(p.equity_curve, (LargeVector<double>{capital, capital, capital + 20.0, capital + 10.0}));
}

TEST(MultiStrategy, ThePortfolioCurveFollowsTheLongestRun) {
    const BaseTradingEngine base = make_base();
    const std::vector<Bar> data = bars({100, 101, 102, 103});
    // The first strategy answers for two bars only: its curve is shorter, and its open long
    // still leaves at the last bar of the data (+3), the second's at the same close (+2).
    const MultiStrategyResult result =
        run_all(base, data, {plain({1, 1}), plain({0, 1, 1, 1})}, std::nullopt, std::vector<double>{1.0, 1.0});
    const BacktestResult& p = result.portfolio_result;
    // Two signals give a curve of three points: the start and two bars.
    EXPECT_EQ(result.strategies[0].result.equity_curve.size(), 3u);
    // Past its end the first run counts with its last point (+1 at bar 1's close).
    EXPECT_EQ(p.equity_curve, (LargeVector<double>{capital, capital, capital + 1.0, capital + 2.0, capital + 3.0}));
    EXPECT_EQ(p.equity_curve_timestamps, (LargeVector<std::int64_t>{0, day, 2 * day, 3 * day}));  // the second's
    EXPECT_EQ(p.drawdown_series.size(), 4u);
    // The final capital holds every trade, end-of-data closes included.
    EXPECT_EQ(p.trades[0].exit_time, 3 * day);
    // The final capital comes from the trades, +3 and +2, not from the curve's last point of +3.
    EXPECT_EQ(p.final_capital, capital + p.trades[0].pnl + p.trades[1].pnl);
    EXPECT_EQ(p.final_capital, capital + 5.0);
}

// Capital 1000, weights 0.3 and 0.5, one strategy answering for fewer bars than the other.
// Joined without the ended run, the last point would be 1000.9 although the weighted trades
// sum to -0.6, and with the shorter run first there would be 4 timestamps for 7 points.
TEST(MultiStrategy, ARunThatEndedEarlyStillCounts) {
    const BaseTradingEngine base(1000.0, 0.0, 0.0, 1.0, false, std::nullopt);
    const std::vector<Bar> data = bars({100, 101, 102, 104, 104, 103});
    const auto long_throughout = plain({1, 1, 1, 1, 1, 1});  // +3 at the end of data
    const auto short_for_two_bars = plain({0, -1, -1, 0, 0});  // −3, answers for five bars
    // Trace for 0.3 on the long and 0.5 on the short: the long's profit per bar is 0, 1, 2, 4, 4,
    // 3, times 0.3. The short enters at 101, is marked −1 at 102 and closes −3 at 104, times 0.5,
    // and its −1.5 holds past its five bars. Their sums 0, 0.3, 0.1, −0.3, −0.3, −0.6 follow the
    // starting point.
    const struct {
        std::vector<std::vector<EnhancedSignal>> signals;
        std::vector<double> weights;
        std::vector<double> curve;
    } cases[] = {
        {{long_throughout, short_for_two_bars}, {0.3, 0.5}, {1000.0, 1000.0, 1000.3, 1000.1, 999.7, 999.7, 999.4}},
        {{short_for_two_bars, long_throughout}, {0.5, 0.3}, {1000.0, 1000.0, 1000.3, 1000.1, 999.7, 999.7, 999.4}},
    };
    for (const auto& c : cases) {
        const MultiStrategyResult result = run_all(base, data, c.signals, std::nullopt, c.weights);
        const BacktestResult& p = result.portfolio_result;
        ASSERT_EQ(p.equity_curve.size(), c.curve.size());
        for (std::size_t j = 0; j < c.curve.size(); ++j) EXPECT_NEAR(p.equity_curve[j], c.curve[j], 1e-9) << j;
        double weighted = 0.0;
        for (const TradeResult& trade : p.trades) weighted += trade.pnl;
        EXPECT_NEAR(weighted, -0.6, 1e-12);
        EXPECT_NEAR(p.final_capital, 999.4, 1e-9);
        EXPECT_EQ(p.final_capital, p.equity_curve.back());
        // In either join order the six timestamps come from the longer run.
        EXPECT_EQ(p.equity_curve_timestamps, (LargeVector<std::int64_t>{0, day, 2 * day, 3 * day, 4 * day, 5 * day}));
        EXPECT_EQ(p.drawdown_series.size(), 6u);
    }
}

// With no strategies the result keeps the base capital as both initial and final, with return 0
// and an empty curve.
TEST(MultiStrategy, NoStrategies) {
    auto portfolio = PortfolioRun::prepare(make_base(), 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(portfolio.has_value());
    const MultiStrategyResult result = std::move(*portfolio).finish();
    EXPECT_TRUE(result.strategies.empty());
    const BacktestResult& p = result.portfolio_result;
    EXPECT_EQ(p.initial_capital, capital);
    EXPECT_EQ(p.final_capital, capital);
    EXPECT_EQ(p.total_return, 0.0);
    EXPECT_TRUE(p.trades.empty());
    EXPECT_TRUE(p.equity_curve.empty());
    EXPECT_TRUE(p.equity_curve_timestamps.empty());
    EXPECT_EQ(p.total_trades, 0u);
}

}  // namespace
}  // namespace vyr

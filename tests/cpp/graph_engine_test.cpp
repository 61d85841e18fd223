/*
 * Tests run_graph_backtest end to end on CSV bars and strategy JSON written to a temporary
 * directory for each test. The fixture installs a sink that stores every event in a static list,
 * so tests can check log lines and warnings. Helpers build a strategy with one entry rule and one
 * exit rule, and pull the exit, entry and metric nodes out of a trace. The cases pin node ids and
 * edges, slippage and commission arithmetic, closes at end of data and at a stop level, closing
 * metrics, drawdown warnings, error messages and the two_decimals text form.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/events.hpp"
#include "graph_backtester/engine.hpp"

namespace vyr::graph {
namespace {

namespace fs = std::filesystem;

// A function-local static, so that the plain function record, which the sink takes, can reach it.
// SetUp clears it before each test.
std::vector<std::pair<events::Level, std::string>>& recorded() {
    static std::vector<std::pair<events::Level, std::string>> events;
    return events;
}

// Every event must carry the engine's target; a mismatch fails the running test.
void record(events::Level level, std::string_view target, std::string_view message) {
    EXPECT_EQ(target, engine_event_target);
    recorded().emplace_back(level, std::string(message));
}

class GraphRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep the directories of parallel runs and of different
        // tests apart. TearDown removes the directory.
        dir_ = fs::temp_directory_path() /
               (std::string("graph_run_") + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        recorded().clear();
        events::set_sink(record);
    }
    void TearDown() override {
        // Resetting the sink stops events after the test from reaching the static list.
        events::set_sink(nullptr);
        fs::remove_all(dir_);
    }

    // A CSV file of bars (time, close) with open = low = high = close unless given.
    std::string csv(const std::vector<std::pair<std::int64_t, double>>& bars, std::string_view name = "bars.csv") {
        // to_string writes six decimals, for example 100.000000, and every bar gets volume 1.
        std::string text = "timestamp,open,high,low,close,volume\n";
        for (const auto& [time, close] : bars) {
            const std::string c = std::to_string(close);
            text += std::to_string(time) + "," + c + "," + c + "," + c + "," + c + ",1\n";
        }
        return file(text, name);
    }

    std::string file(std::string_view text, std::string_view name = "raw.csv") {
        const fs::path path = dir_ / name;
        // Binary mode writes the text byte for byte. The temporary stream is closed at the end of
        // the statement, before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& [level, message] : recorded()) out.push_back(message);
        return out;
    }

    fs::path dir_;
};

std::string strategy(std::string_view entry, std::string_view exit, std::string_view extra = "",
                     std::string_view signal = "buy") {
    // strategy("a", "b") gives {"entry_rules": [{"condition": "a", "signal": "buy"}],
    // "exit_rules": [{"condition": "b", "reason": "out"}]}. extra is raw JSON members placed after
    // exit_rules. Nothing is escaped, so conditions must not contain quotes.
    std::string s = R"({"entry_rules": [{"condition": ")";
    s += entry;
    s += R"(", "signal": ")";
    s += signal;
    s += R"("}], "exit_rules": [{"condition": ")";
    s += exit;
    s += R"(", "reason": "out"}])";
    if (!extra.empty()) {
        s += ", ";
        s += extra;
    }
    return s + "}";
}

std::vector<std::string> ids(const GraphExecutionTrace& t) {
    std::vector<std::string> out;
    for (const auto& n : t.nodes) out.push_back(node_id(n));
    return out;
}

ExitNode only_exit(const GraphExecutionTrace& t) {
    std::optional<ExitNode> found;
    for (const auto& n : t.nodes) {
        if (const auto* e = std::get_if<ExitNode>(&n)) {
            // A second exit fails the test. With no exit at all, a default ExitNode is returned so
            // the checks go on and fail on its fields.
            EXPECT_FALSE(found.has_value());
            found = *e;
        }
    }
    if (!found) ADD_FAILURE() << "no exit";
    return found.value_or(ExitNode{});
}

EntryNode only_entry(const GraphExecutionTrace& t) {
    for (const auto& n : t.nodes) {
        if (const auto* e = std::get_if<EntryNode>(&n)) return *e;
    }
    ADD_FAILURE() << "no entry";
    return {};
}

std::vector<MetricNode> metrics(const GraphExecutionTrace& t, std::string_view context) {
    std::vector<MetricNode> out;
    for (const auto& n : t.nodes) {
        if (const auto* m = std::get_if<MetricNode>(&n); m && m->context == context) out.push_back(*m);
    }
    return out;
}

double metric(const GraphExecutionTrace& t, std::string_view name) {
    // Only nodes with context capital are searched.
    for (const auto& m : metrics(t, "capital")) {
        if (m.name == name) return m.value;
    }
    ADD_FAILURE() << "no metric " << name;
    return 0.0;
}

TEST_F(GraphRun, NodeIdsAndEdges) {
    // The strategy enters on bar 1, where total_trades is 0, and never meets the exit condition.
    // The position therefore closes at end of data on bar 2.
    const auto trace = run_graph_backtest(csv({{1, 100.0}, {2, 101.0}}), strategy("total_trades == 0", "close > 1000"),
                                          1000.0, 0.0, 0.0);
    ASSERT_TRUE(trace) << trace.error().message();
    // One counter numbers every node from 1, each id carrying a kind prefix. Bar 1 gives five
    // features, the signal 6, the entry 7 and snapshot n8. Bar 2 gives features 9 to 13, snapshot
    // n14 and the end-of-data exit 15. The closing metrics take the numbers that follow.
    const std::vector<std::string> bar_ids{"feat_1", "feat_2", "feat_3", "feat_4", "feat_5", "sig_6", "entry_7",
                                           "n8",     "feat_9", "feat_10", "feat_11", "feat_12", "feat_13", "n14",
                                           "exit_15"};
    const auto all = ids(*trace);
    ASSERT_GE(all.size(), bar_ids.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 15), bar_ids);
    for (std::size_t i = 15; i < all.size(); ++i) EXPECT_EQ(all[i], std::string("metric_") + std::to_string(i + 1));
    ASSERT_EQ(trace->edges.size(), 2u);
    EXPECT_EQ(trace->edges[0].from, "sig_6");
    EXPECT_EQ(trace->edges[0].to, "entry_7");
    EXPECT_EQ(trace->edges[0].label, "triggered");
    EXPECT_EQ(trace->edges[1].from, "entry_7");
    EXPECT_EQ(trace->edges[1].to, "exit_15");
    EXPECT_EQ(trace->edges[1].label, "closed_by");
    // Only signal to entry and entry to exit are linked, and neither edge has a weight.
    EXPECT_FALSE(trace->edges[0].weight || trace->edges[1].weight);
    EXPECT_EQ(only_exit(*trace).entry_id, "entry_7");
    EXPECT_EQ(only_exit(*trace).reason, GraphExitReason::EndOfData);
    EXPECT_EQ(only_entry(*trace).signal_id, "sig_6");

    // The fourth node is bar 1's close feature, stamped with the bar's time.
    const auto feature = std::get<FeatureNode>(trace->nodes[3]);
    EXPECT_EQ(feature.name, "close");
    EXPECT_EQ(feature.value, 100.0);
    EXPECT_EQ(feature.time, 1);
    const auto snapshot = std::get<MetricNode>(trace->nodes[7]);
    EXPECT_EQ(snapshot.name, "PortfolioSnapshot");
    EXPECT_EQ(snapshot.context, "balance=1000.00, drawdown=0.00%");
    const auto signal = std::get<SignalNode>(trace->nodes[5]);
    EXPECT_EQ(signal.name, "buy");
    // The signal keeps the values its condition saw, total_trades among them.
    EXPECT_EQ(signal.features.at("close"), 100.0);
    EXPECT_EQ(signal.features.at("total_trades"), 0.0);
}

TEST_F(GraphRun, SlippageAndCommission) {
    const double slippage = 0.5, commission = 2.0, first = 100.0, second = 110.0;
    const std::string bars = csv({{1, first}, {2, second}});
    struct Case {
        std::string_view signal;
        double direction;
    };
    for (const Case c : {Case{"buy", 1.0}, Case{"sell_short", -1.0}}) {
        const std::string document = strategy("total_trades == 0 && close < 105", "close > 105", "", c.signal);
        const auto trace = run_graph_backtest(bars, document, 1000.0, commission, slippage);
        ASSERT_TRUE(trace);
        // Slippage moves the price against the trade on both sides. A long pays 100.5 and gets
        // 109.5; a short sells at 99.5 and buys back at 110.5. Commission comes off once per round
        // trip.
        const double entry = first + c.direction * slippage;
        const double exit = second - c.direction * slippage;
        EXPECT_EQ(only_entry(*trace).price, entry);
        EXPECT_EQ(only_exit(*trace).price, exit);
        EXPECT_EQ(only_exit(*trace).pnl, c.direction * (exit - entry) - commission);
        EXPECT_EQ(only_exit(*trace).reason, GraphExitReason::StrategyExit);
        EXPECT_EQ(only_exit(*trace).time, 2);
        EXPECT_EQ(metric(*trace, "final_capital"), 1000.0 + only_exit(*trace).pnl);
    }
    // With these numbers: 100.5 -> 109.5 gives 7; 99.5 -> 110.5 gives -13.
    const auto long_run = run_graph_backtest(bars, strategy("close < 105", "close > 105"), 1000.0, 2.0, 0.5);
    // Bar 2's close of 110 fails close < 105, so even without total_trades == 0 there is one
    // trade.
    EXPECT_EQ(only_exit(*long_run).pnl, 7.0);
}

TEST_F(GraphRun, OpenedOnLastBarClosesAtEndOfData) {
    const double slippage = 0.25, commission = 1.5, quantity = 3.0;
    // Entry fires on bar 2, the last bar, so the exit uses the same close: 3 × (59.75 − 60.25) −
    // 1.5 = −3.0. The commission is not scaled by quantity.
    const auto trace = run_graph_backtest(csv({{1, 50.0}, {2, 60.0}}),
                                          strategy("close > 55", "close > 1000", R"("position_size": 3)"), 1000.0,
                                          commission, slippage);
    ASSERT_TRUE(trace);
    const ExitNode& exit = only_exit(*trace);
    EXPECT_EQ(exit.reason, GraphExitReason::EndOfData);
    EXPECT_EQ(exit.time, 2);
    EXPECT_EQ(exit.pnl, -2.0 * slippage * quantity - commission);
    EXPECT_EQ(only_entry(*trace).quantity, quantity);
    // The exit comes after the last snapshot, then only closing metrics follow.
    std::size_t exit_at = 0, last_snapshot = 0;
    for (std::size_t i = 0; i < trace->nodes.size(); ++i) {
        const Node node = trace->nodes[i];
        if (std::holds_alternative<ExitNode>(node)) exit_at = i;
        const auto* m = std::get_if<MetricNode>(&node);
        if (m != nullptr && m->name == "PortfolioSnapshot") last_snapshot = i;
    }
    EXPECT_EQ(exit_at, last_snapshot + 1);
    EXPECT_EQ(metric(*trace, "final_capital"), 1000.0 + exit.pnl);
    EXPECT_EQ(metric(*trace, "total_return_pct"), exit.pnl / 1000.0 * 100.0);
    // The drawdown includes the close's costs: 3 below the peak of 1000, 0.3 %. Without the
    // update after the close it stopped at the last snapshot's 0.75 below, 0.075 %.
    EXPECT_EQ(metric(*trace, "max_drawdown"), (1000.0 - (1000.0 + exit.pnl)) / 1000.0 * 100.0);
    // The last message is the Sharpe ratio, so the one before it is the drawdown line: 3 / 1000 =
    // 0.30 %.
    EXPECT_EQ(messages()[messages().size() - 2], "Max drawdown: 0.30%");
}

TEST_F(GraphRun, RunWithoutTrades) {
    // Commission and slippage of 1 cost nothing when no entry rule fires. The closing metrics then
    // hold the start capital and zeros, and no final_performance metrics exist.
    const auto trace =
        run_graph_backtest(csv({{1, 1.0}, {2, 2.0}}), strategy("close > 5", "close < 0"), 500.0, 1.0, 1.0);
    ASSERT_TRUE(trace);
    EXPECT_TRUE(metrics(*trace, "final_performance").empty());
    const auto capital = metrics(*trace, "capital");
    ASSERT_EQ(capital.size(), 5u);
    const char* names[] = {"initial_capital", "final_capital", "total_return_pct", "max_drawdown", "sharpe_ratio"};
    const double values[] = {500.0, 500.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(capital[i].name, names[i]);
        EXPECT_EQ(capital[i].value, values[i]);
    }
    const auto m = messages();
    const std::vector<std::string> expected{"Loaded 2 bars from CSV",
                                            "Loaded strategy with 1 entry rules and 1 exit rules",
                                            "Starting backtest with 2 bars...",
                                            "Backtest completed. Total trades: 0",
                                            "Final balance: $500.00",
                                            "Total return: 0.00%",
                                            "Max drawdown: 0.00%",
                                            "Sharpe ratio: 0.00"};
    EXPECT_EQ(m, expected);
}

TEST_F(GraphRun, ClosingFiguresAndStatistics) {
    using namespace std::chrono;
    // Seconds since the epoch, taken before and after the run, bound the time stamped on every
    // final_performance metric.
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // Enter on every bar below 100, leave on every bar above 100.
    const auto trace = run_graph_backtest(csv({{1, 90.0}, {2, 110.0}, {3, 95.0}, {4, 85.0}, {5, 105.0}, {6, 80.0}}),
                                          strategy("close < 100", "close > 100"), 1000.0, 1.0, 0.0);
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->trade_pair_count(), 3u);
    const auto statistics = trace->trade_statistics();
    const auto performance = metrics(*trace, "final_performance");
    ASSERT_EQ(performance.size(), statistics.size());
    for (const auto& m : performance) {
        // Each final_performance metric mirrors the trace's own statistics by name, and all share
        // one time stamp.
        EXPECT_EQ(m.value, statistics.at(m.name)) << m.name;
        EXPECT_EQ(m.time, performance[0].time);
    }
    EXPECT_GE(performance[0].time, before);
    EXPECT_LE(performance[0].time, after);
    double total = 0.0;
    for (const auto& pair : trace->trade_pairs()) total += pair.exit.pnl;
    EXPECT_EQ(metric(*trace, "final_capital"), 1000.0 + total);
    // Metadata keeps numbers in shortest form: 1000, not 1000.00.
    EXPECT_EQ(trace->metadata.at("initial_capital"), "1000");
    EXPECT_EQ(trace->metadata.at("commission"), "1");
    EXPECT_EQ(trace->metadata.at("slippage"), "0");
    // Four closing lines follow the completion line: balance, return, drawdown and Sharpe.
    EXPECT_EQ(messages()[messages().size() - 5], "Backtest completed. Total trades: 3");
}

TEST_F(GraphRun, DrawdownSnapshotsAndWarnings) {
    // Long from 100: a close of 75 is 25 % of the 100 capital below the peak, 85 is 15 %.
    for (const double low : {75.0, 85.0}) {
        // SetUp runs once per test, so the loop clears the list itself.
        recorded().clear();
        const auto trace = run_graph_backtest(csv({{1, 100.0}, {2, low}}, "dd.csv"),
                                              strategy("close >= 100", "close > 1000"), 100.0, 0.0, 0.0);
        ASSERT_TRUE(trace);
        const double pct = (100.0 - low) / 100.0 * 100.0;
        // nodes[13] is bar 2's snapshot, n14. Its value is the balance at that close, for example
        // 75.
        const auto snapshot = std::get<MetricNode>(trace->nodes[13]);
        EXPECT_EQ(snapshot.name, "PortfolioSnapshot");
        EXPECT_EQ(snapshot.value, low);
        EXPECT_EQ(snapshot.context, "balance=" + two_decimals(low) + ", drawdown=" + two_decimals(pct) + "%");
        std::size_t warnings = 0;
        for (const auto& [level, message] : recorded()) {
            if (level == events::Level::Warning) {
                ++warnings;
                EXPECT_EQ(message, "Maximum drawdown limit exceeded: " + two_decimals(pct) + "%");
            }
        }
        // Only drawdowns above 20 % warn: 25 % warns once and 15 % never.
        EXPECT_EQ(warnings, pct > 20.0 ? 1u : 0u);
        EXPECT_EQ(metric(*trace, "max_drawdown"), pct);
    }
}

TEST_F(GraphRun, LevelExitsAndShortGains) {
    // Bar 2 closes at 95 with a high of 99; bar 3 closes at 90 with a high of 96.
    std::string text = "timestamp,open,high,low,close,volume\n1,100,100,100,100,1\n2,99,99,90,95,1\n3,95,96,80,90,1\n";
    const auto trace = run_graph_backtest(
        file(text), strategy("close >= 100", "close > 1000", R"("stop_loss_pct": 0.02)", "short"), 1000.0, 0.0, 1.0);
    ASSERT_TRUE(trace);
    // Short from 99 (100 less slippage); the bar closing at 95 gains 4 and raises the balance.
    EXPECT_EQ(std::get<MetricNode>(trace->nodes[13]).value, 1000.0 + (99.0 - 95.0));
    // The short's stop sits at 1.02 × 99 = 100.98, above both highs. So the position runs to end
    // of data and buys back at 90 plus 1 slippage.
    const ExitNode& exit = only_exit(*trace);
    EXPECT_EQ(exit.reason, GraphExitReason::EndOfData);
    EXPECT_EQ(exit.price, 90.0 + 1.0);

    const auto stopped = run_graph_backtest(
        file("timestamp,open,high,low,close,volume\n1,100,100,100,100,1\n2,100,104,100,101,1\n", "stop.csv"),
        strategy("close >= 100 && total_trades == 0", "close > 1000", R"("stop_loss_pct": 0.02)", "short"), 1000.0, 0.0,
        1.0);
    ASSERT_TRUE(stopped);
    // Bar 2's high of 104 passes 100.98. The fill is the stop level plus slippage, 101.98, not the
    // bar's high.
    const double level = (1.0 + 0.02) * 99.0;
    EXPECT_EQ(only_exit(*stopped).reason, GraphExitReason::StopLoss);
    EXPECT_EQ(only_exit(*stopped).price, level + 1.0);
}

TEST_F(GraphRun, Failures) {
    struct Case {
        std::string csv_file;
        std::string strategy_json;
        std::string message;
    };
    const std::string good = strategy("close > 0", "close < 0");
    const std::string missing = (dir_ / "missing.csv").string();
    // A missing CSV is reported ahead of the malformed strategy {, so the file is read before the
    // strategy is parsed. The system text for ENOENT is followed by the error number.
    const Case cases[] = {
        {file("timestamp,open,high,low,close,volume\n", "header.csv"), good, "Data Error: No data provided"},
        {file("", "empty.csv"), good, "Data Error: Invalid format: Empty file"},
        {missing, "{", std::string("Data Error: IO error: ") + std::string(std::strerror(ENOENT)) + " (os error 2)"},
        {csv({{1, 1.0}}), strategy("", "close < 0"), "Strategy Error: Invalid syntax: Empty expression"},
        {csv({{1, 1.0}}), "{}", "Strategy Error: missing field `entry_rules` at line 1 column 2"},
        // Values out of range, once run as they were (a direction of 0 opened a position that
        // could only lose the commission, a size of -2 reversed every profit).
        {csv({{1, 1.0}}),
         R"({"entry_rules": [{"condition": "close < 110", "signal": "flat", "direction": 0}], "exit_rules": []})",
         "Strategy Error: Invalid direction: 0 in entry rule 'flat', expected 1 or -1"},
        {csv({{1, 1.0}}), strategy("close > 0", "close < 0", R"("position_size": -2)"),
         "Strategy Error: Invalid position size: -2, expected a number greater than 0"},
        // The strategy is read before the bars are counted.
        {file("timestamp,open,high,low,close,volume\n", "header2.csv"), "[",
         "Strategy Error: EOF while parsing a list at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto trace = run_graph_backtest(c.csv_file, c.strategy_json, 1000.0, 0.0, 0.0);
        ASSERT_FALSE(trace) << c.message;
        EXPECT_EQ(trace.error().message(), c.message);
    }
}

TEST_F(GraphRun, EvaluationErrorsDoNotStopTheRun) {
    ::testing::internal::CaptureStderr();
    const auto trace =
        run_graph_backtest(csv({{1, 1.0}, {2, 2.0}}), strategy("rsi_14 < 30", "close < 0"), 10.0, 0.0, 0.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->trade_pair_count(), 0u);
    const std::string line = "Error evaluating entry condition 'buy': UnknownFeature(\"rsi_14\")\n";
    EXPECT_EQ(err, line + line);
}

TEST(GraphRunText, TwoDecimals) {
    // 0.005 is stored a little above the half cent, so it rounds up to 0.01. Negative zero keeps
    // its sign, NaN and the infinities get fixed words, and large values print every digit with no
    // exponent.
    EXPECT_EQ(two_decimals(100.5), "100.50");
    EXPECT_EQ(two_decimals(0.005), "0.01");
    EXPECT_EQ(two_decimals(-0.0), "-0.00");
    EXPECT_EQ(two_decimals(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(two_decimals(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(two_decimals(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(two_decimals(1e20), "100000000000000000000.00");
    // message() puts the kind's name in front of the text.
    const BacktestError io{BacktestError::Kind::Io, "x"};
    EXPECT_EQ(io.message(), "IO Error: x");
    EXPECT_EQ((BacktestError{BacktestError::Kind::Execution, "y"}.message()), "Execution Error: y");
    EXPECT_EQ((BacktestError{BacktestError::Kind::Configuration, "z"}.message()), "Configuration Error: z");
}

}  // namespace
}  // namespace vyr::graph

// One graph backtest: bars from a CSV file, a compiled JSON strategy, at most one
// position at a time, every step recorded as nodes and edges of a trace.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_backtester/csv_loader.hpp"
#include "graph_backtester/strategy.hpp"
#include "graph_backtester/trace.hpp"
#include "graph_backtester/tracker.hpp"

namespace vyr::graph {

struct BacktestError {
    enum class Kind : std::uint8_t { Data, Strategy, Execution, Configuration, Io };
    Kind kind = Kind::Data;
    std::string text;

    // "Data Error: <text>", "Strategy Error: <text>", ...
    std::string message() const;
};

// Target of the run's diagnostic events.
inline constexpr std::string_view engine_event_target = "vyr::graph_backtester::engine";

class GraphBacktestEngine {
public:
    GraphBacktestEngine(CompiledStrategy strategy, GraphExecutionTrace trace, double initial_capital,
                        double commission, double slippage);

    // Feature nodes, exit check, entry check, portfolio update and snapshot of one bar.
    void process_bar(const GraphBar& bar);
    // Closes the open position at price (less slippage against the trader); nothing when flat.
    void close_position(std::int64_t time, GraphExitReason reason, double price);
    // Closes what is still open at the last bar and updates the tracker once more, adds the
    // closing figures and hands out the trace.
    GraphExecutionTrace finish(const GraphBar& last_bar) &&;

    const PortfolioTracker& tracker() const noexcept { return tracker_; }
    const GraphPosition& position() const noexcept { return position_; }
    const GraphExecutionTrace& trace() const noexcept { return trace_; }

private:
    NodeId next_id(std::uint32_t word) noexcept { return NodeId{++node_counter_, word}; }
    void open_position(const GraphBar& bar, EntryCandidate candidate);
    void add_metric(std::string_view name, double value, std::int64_t time, std::string_view context);

    CompiledStrategy strategy_;
    GraphExecutionTrace trace_;
    PortfolioTracker tracker_;
    GraphPosition position_;
    std::uint64_t node_counter_ = 0;
    double commission_ = 0.0;  // money per closed trade
    double slippage_ = 0.0;    // price offset against the trader at entry and exit
    double max_drawdown_limit_ = 20.0;  // percent; above it a warning event
    std::optional<std::size_t> last_entry_;  // index of the last Entry record
    std::size_t exit_nodes_ = 0;
    // Symbols of the words of ids and of the names every bar records.
    struct Words {
        std::uint32_t feat, n, sig, entry, exit, metric;
        std::array<std::uint32_t, 5> prices;  // open, high, low, close, volume
        std::uint32_t snapshot;
    } words_;
    std::vector<std::pair<std::string, std::uint32_t>> feature_names_;  // the last bar's, in its order
    std::string context_;  // scratch for a snapshot's context
};

// Loads the bars, compiles the strategy, runs the bar loop and returns the trace.
std::expected<GraphExecutionTrace, BacktestError> run_graph_backtest(const std::string& csv_file,
                                                                     std::string_view strategy_json,
                                                                     double initial_capital, double commission,
                                                                     double slippage);

// A float rounded to two decimals ("12.35"), NaN as "NaN", infinities as "inf" and "-inf".
std::string two_decimals(double value);
void append_two_decimals(std::string& out, double value);

}  // namespace vyr::graph

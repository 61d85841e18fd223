/*
 * Runs a graph backtest bar by bar and records every step in a trace. run_graph_backtest loads the
 * bars, compiles the strategy, seeds the metadata and reserves trace storage, then hands these to
 * a GraphBacktestEngine. process_bar is called once per bar in file order, and finish is called
 * once at the end, consuming the engine. Each bar adds price and feature nodes, may close and then
 * open one position, updates the PortfolioTracker and adds a balance snapshot, with every node id
 * drawn from one counter shared by all kinds.
 */
#include "graph_backtester/engine.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/events.hpp"
#include "common/number_text.hpp"

namespace vyr::graph {
namespace {

template <class MakeMessage>
void emit(events::Level level, MakeMessage&& make_message) {
    events::emit(level, engine_event_target, std::forward<MakeMessage>(make_message));
}

std::string count_text(std::size_t n) {
    char text[json::integer_text_capacity];
    return std::string(text, json::write_integer(text, static_cast<std::uint64_t>(n)));
}

}  // namespace

void append_two_decimals(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
    } else {
        std::array<char, 400> text;  // room for the largest finite value in fixed notation
        // Fixed notation rounded to two places: 7.0 gives "7.00" and -2.25 gives "-2.25". The
        // buffer fits the largest double's 309 integer digits plus sign, point and decimals, so
        // the conversion does not run out of room.
        const auto r = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 2);
        out.append(text.data(), r.ptr);
    }
}

std::string two_decimals(double value) {
    std::string out;
    append_two_decimals(out, value);
    return out;
}

std::string BacktestError::message() const {
    switch (kind) {
        case Kind::Data: return "Data Error: " + text;
        case Kind::Strategy: return "Strategy Error: " + text;
        case Kind::Execution: return "Execution Error: " + text;
        case Kind::Configuration: return "Configuration Error: " + text;
        case Kind::Io: return "IO Error: " + text;
    }
    // Reached only for a kind value outside the enumerators; the bare text is returned.
    return text;
}

GraphBacktestEngine::GraphBacktestEngine(CompiledStrategy strategy, GraphExecutionTrace trace, double initial_capital,
                                         double commission, double slippage)
    : strategy_(std::move(strategy)),
      trace_(std::move(trace)),
      tracker_(initial_capital),
      commission_(commission),
      slippage_(slippage) {
    NodeList& nodes = trace_.nodes;
    // Interns the fixed words once, so per-bar ids and the price feature names use the stored
    // symbols instead of interning again on each bar.
    words_ = {nodes.intern("feat_"),
              nodes.intern("n"),
              nodes.intern("sig_"),
              nodes.intern("entry_"),
              nodes.intern("exit_"),
              nodes.intern("metric_"),
              {nodes.intern("open"), nodes.intern("high"), nodes.intern("low"), nodes.intern("close"),
               nodes.intern("volume")},
              nodes.intern("PortfolioSnapshot")};
}

void GraphBacktestEngine::add_metric(std::string_view name, double value, std::int64_t time,
                                     std::string_view context) {
    // The metric name is interned on each call; the id shares the counter with every other node.
    trace_.nodes.add_metric(next_id(words_.metric), trace_.nodes.intern(name), value, time, context);
}

void GraphBacktestEngine::process_bar(const GraphBar& bar) {
    NodeList& nodes = trace_.nodes;
    const auto add_feature = [&](std::uint32_t name, double value) {
        nodes.add_feature(next_id(words_.feat), name, value, bar.timestamp);
    };
    const std::array<double, 5> prices{bar.open, bar.high, bar.low, bar.close, bar.volume};
    for (std::size_t i = 0; i < prices.size(); ++i) add_feature(words_.prices[i], prices[i]);
    // Bars of one file name their columns alike, mostly in the same order: the last
    // bar's symbols serve unless a name differs.
    std::size_t k = 0;
    for (const auto& [name, value] : bar.features) {
        // When position k is new, the cache grows by one entry. A name that differs from the
        // cached one at k replaces that entry, so a bar whose map iterates in another order only
        // costs extra interning. Entries past this bar's feature count stay for later bars.
        if (k == feature_names_.size()) {
            feature_names_.emplace_back(name, nodes.intern(name));
        } else if (feature_names_[k].first != name) {
            feature_names_[k] = {name, nodes.intern(name)};
        }
        add_feature(feature_names_[k].second, value);
        ++k;
    }

    // Exit is checked before entry, and bars_held counts this bar first. Only the first exit
    // candidate is used, with its own reason and price.
    if (position_.is_open) {
        ++position_.bars_held;
        const auto exits = evaluate_exit_conditions(strategy_, bar, position_, tracker_);
        if (!exits.empty()) close_position(bar.timestamp, exits.front().reason, exits.front().price);
    }
    // Not an else: a position closed on this bar can be replaced on the same bar. Only the first
    // entry candidate opens.
    if (!position_.is_open) {
        auto entries = evaluate_entry_conditions(strategy_, bar, tracker_);
        if (!entries.empty()) open_position(bar, std::move(entries.front()));
    }

    // Runs after the trades, so the tracker sees the position state left by this bar's exit and
    // entry.
    tracker_.update(position_.is_open, bar.close, position_.quantity, position_.entry_price, position_.direction);

    // current_drawdown is a fraction: 0.25 becomes 25.0 here, the context reads like
    // "balance=7500.00, drawdown=25.00%", and because 25.0 is above the limit of 20 a warning is
    // logged.
    const double drawdown_pct = tracker_.current_drawdown * 100.0;
    context_.assign("balance=");
    append_two_decimals(context_, tracker_.current_balance);
    context_ += ", drawdown=";
    append_two_decimals(context_, drawdown_pct);
    context_ += '%';
    nodes.add_metric(next_id(words_.n), words_.snapshot, tracker_.current_balance, bar.timestamp, context_);
    if (drawdown_pct > max_drawdown_limit_) {
        emit(events::Level::Warning,
             [&] { return "Maximum drawdown limit exceeded: " + two_decimals(drawdown_pct) + "%"; });
    }
}

void GraphBacktestEngine::open_position(const GraphBar& bar, EntryCandidate candidate) {
    // Size comes from the strategy's position_size, or 1 unit when it is unset. The fill is the
    // close moved against the trader: close 100 with slippage 0.5 gives 100.5 long and 99.5 short.
    const double quantity = strategy_.config.position_size.value_or(1.0);
    const std::int32_t direction = candidate.direction;
    const double entry_price = direction > 0 ? bar.close + slippage_ : bar.close - slippage_;

    NodeList& nodes = trace_.nodes;
    const NodeId signal_id = next_id(words_.sig);
    SignalRecord signal{signal_id, nodes.intern(candidate.signal), bar.timestamp, candidate.strength, {}};
    signal.features.reserve(candidate.features.size());
    for (const auto& [name, value] : candidate.features) signal.features.emplace_back(nodes.intern(name), value);
    nodes.add(std::move(signal));
    const NodeId entry_id = next_id(words_.entry);
    // The triggered edge links the signal's id text to the entry's id text before the entry record
    // itself is added.
    trace_.edges.push_back({nodes.id_text(signal_id), nodes.id_text(entry_id), std::string("triggered"), std::nullopt});
    // Read before the add, so it is the count of Entry records without this one; close_position
    // uses it to find this entry's id.
    last_entry_ = nodes.entries().size();
    nodes.add(EntryRecord{entry_id, signal_id, bar.timestamp, entry_price, quantity, direction});

    position_ = GraphPosition{true, direction, entry_price, bar.timestamp, quantity, 0};
    emit(events::Level::Info, [&] {
        return std::string("Opened ") + (direction > 0 ? "LONG" : "SHORT") + " position at $" +
               two_decimals(entry_price) + " (Signal: " + candidate.signal + ")";
    });
}

void GraphBacktestEngine::close_position(std::int64_t time, GraphExitReason reason, double price) {
    if (!position_.is_open) return;
    // A direction of 0 or above is treated as long for slippage. Example: long entry 100.5, price
    // 110 and slippage 0.5 give exit 109.5; with quantity 1 and commission 1 the pnl is 9.0 - 1 =
    // 8.0.
    const double exit_price = position_.direction >= 0 ? price - slippage_ : price + slippage_;
    const double pnl =
        static_cast<double>(position_.direction) * (exit_price - position_.entry_price) * position_.quantity -
        commission_;
    NodeList& nodes = trace_.nodes;
    // Without a recorded entry, the exit refers to an id made from "unknown" and no closed_by edge
    // is added.
    const NodeId entry_id = last_entry_ ? nodes.entries()[*last_entry_].id : nodes.make_id("unknown");
    const NodeId exit_id = next_id(words_.exit);
    if (last_entry_) {
        trace_.edges.push_back(
            {nodes.id_text(entry_id), nodes.id_text(exit_id), std::string("closed_by"), std::nullopt});
    }
    nodes.add(ExitRecord{exit_id, entry_id, time, exit_price, pnl, reason});
    // Counts closed trades for the final log line.
    ++exit_nodes_;

    tracker_.record_closed_trade(pnl);
    emit(events::Level::Info, [&] {
        return "Closed position at $" + two_decimals(exit_price) + ", P&L: $" + two_decimals(pnl) +
               " (Reason: " + std::string(graph_exit_reason_name(reason)) + ")";
    });
    position_ = GraphPosition{};
}

// Rvalue-qualified: called once, as std::move(engine).finish(...), because the trace is moved out.
GraphExecutionTrace GraphBacktestEngine::finish(const GraphBar& last_bar) && {
    if (position_.is_open) {
        close_position(last_bar.timestamp, GraphExitReason::EndOfData, last_bar.close);
        // One more update, so the peak, drawdowns and total_pnl include the close's costs.
        tracker_.update(false, last_bar.close, 0.0, 0.0, 0);
    }

    // Statistics are taken from the trace after the forced close, so an end-of-data exit counts.
    // Every closing metric shares the single time value now.
    const TradeStatistics statistics = trace_.trade_statistics();
    const std::int64_t now = current_unix_seconds();
    for (const auto& [name, value] : statistics) add_metric(name, value, now, "final_performance");

    const double initial = tracker_.initial_capital;
    const double final_balance = tracker_.current_balance;
    // Percent change of the balance: 10000 to 11000 gives 10.0. Drawdown is scaled to percent as
    // in the snapshots.
    const double total_return_pct = (final_balance - initial) / initial * 100.0;
    const std::array<std::pair<std::string_view, double>, 5> figures{{{"initial_capital", initial},
                                                                      {"final_capital", final_balance},
                                                                      {"total_return_pct", total_return_pct},
                                                                      {"max_drawdown", tracker_.max_drawdown * 100.0},
                                                                      {"sharpe_ratio", tracker_.sharpe_ratio}}};
    for (const auto& [name, value] : figures) add_metric(name, value, now, "capital");

    emit(events::Level::Info, [&] { return "Backtest completed. Total trades: " + count_text(exit_nodes_); });
    emit(events::Level::Info, [&] { return "Final balance: $" + two_decimals(final_balance); });
    emit(events::Level::Info, [&] { return "Total return: " + two_decimals(total_return_pct) + "%"; });
    emit(events::Level::Info, [&] { return "Max drawdown: " + two_decimals(tracker_.max_drawdown * 100.0) + "%"; });
    emit(events::Level::Info, [&] { return "Sharpe ratio: " + two_decimals(tracker_.sharpe_ratio); });
    return std::move(trace_);
}

std::expected<GraphExecutionTrace, BacktestError> run_graph_backtest(const std::string& csv_file,
                                                                     std::string_view strategy_json,
                                                                     double initial_capital, double commission,
                                                                     double slippage) {
    CsvBarLoader loader(csv_file);
    auto bars = loader.load();
    // Loader and compiler failures keep only their message text, under the Data and Strategy
    // kinds.
    if (!bars) return std::unexpected(BacktestError{BacktestError::Kind::Data, bars.error().message()});
    emit(events::Level::Info, [&] { return "Loaded " + count_text(bars->size()) + " bars from CSV"; });

    auto strategy = compile_rules(strategy_json);
    if (!strategy) return std::unexpected(BacktestError{BacktestError::Kind::Strategy, strategy.error().message()});
    emit(events::Level::Info, [&] {
        return "Loaded strategy with " + count_text(strategy->compiled_entries.size()) + " entry rules and " +
               count_text(strategy->compiled_exits.size()) + " exit rules";
    });

    GraphExecutionTrace trace = GraphExecutionTrace::create();
    trace.metadata.insert_or_assign("initial_capital", json::plain_number_text(initial_capital));
    trace.metadata.insert_or_assign("commission", json::plain_number_text(commission));
    trace.metadata.insert_or_assign("slippage", json::plain_number_text(slippage));

    // Per bar five price features, one per feature column and a snapshot, and at most a
    // signal, an entry and an exit; then the closing figures.
    std::size_t columns = 0;
    // Sized for the widest bar. For example, 1000 bars with at most 3 feature columns reserve 1000
    // × 12 + 16 = 12016 in the first figure.
    for (const auto& bar : *bars) columns = std::max(columns, bar.features.size());
    const std::size_t n = bars->size();
    trace.nodes.reserve(n * (9 + columns) + 16, n * (5 + columns), n + 16, n * 40);
    GraphBacktestEngine engine(std::move(*strategy), std::move(trace), initial_capital, commission, slippage);
    // Checked after construction but before the loop; it makes sure bars->back() in finish refers
    // to a real bar.
    if (bars->empty()) return std::unexpected(BacktestError{BacktestError::Kind::Data, "No data provided"});
    emit(events::Level::Info, [&] { return "Starting backtest with " + count_text(bars->size()) + " bars..."; });
    for (const auto& bar : *bars) engine.process_bar(bar);
    return std::move(engine).finish(bars->back());
}

}  // namespace vyr::graph

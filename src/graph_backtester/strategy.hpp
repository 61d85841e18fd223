// JSON strategies of the graph backtester: entry and exit rules with condition
// expressions and optional stop, target, holding and size settings; their
// compiled form; and the per-bar evaluation of exits and entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json_error.hpp"
#include "graph_backtester/conditions.hpp"
#include "graph_backtester/csv_loader.hpp"
#include "graph_backtester/trace.hpp"
#include "graph_backtester/tracker.hpp"

namespace vyr::graph {

struct EntryRule {
    std::string condition;
    std::string signal;  // the name of the signal the rule raises
    std::optional<std::int32_t> direction;
};

struct ExitRule {
    std::string condition;
    std::string reason;  // names the rule in evaluation error lines only
};

struct StrategyConfig {
    std::vector<EntryRule> entry_rules;
    std::vector<ExitRule> exit_rules;
    std::optional<double> stop_loss_pct;    // fraction of the entry price
    std::optional<double> take_profit_pct;  // fraction of the entry price
    std::optional<std::uint64_t> max_hold_bars;
    std::optional<double> position_size;  // 1.0 when absent
};

struct CompiledEntryRule {
    std::string signal;
    ConditionExpr condition;
    std::optional<std::int32_t> direction;
};

struct CompiledExitRule {
    ConditionExpr condition;
    std::string reason;
};

struct CompiledStrategy {
    StrategyConfig config;
    std::vector<CompiledEntryRule> compiled_entries;
    std::vector<CompiledExitRule> compiled_exits;
};

// A value outside its range: an entry direction other than 1 or -1, or a
// position size that is not greater than 0. The text names the value.
struct StrategyValueError {
    std::string text;
    std::string message() const { return text; }
};

// A strategy that does not read, holds a value out of range or has a condition
// that does not parse.
struct StrategyError {
    std::variant<json::JsonError, StrategyValueError, ConditionError> error;
    // The reader's message with its position, the value error's text, or the
    // condition error's message form.
    std::string message() const;
};

struct ExitCandidate {
    double price = 0.0;
    GraphExitReason reason = GraphExitReason::StrategyExit;
};

struct EntryCandidate {
    std::string signal;
    std::unordered_map<std::string, double> features;  // the whole condition context of the bar
    double strength = 1.0;
    std::int32_t direction = 1;
};

// Reads the document, checks the position size and each entry rule's direction,
// then parses entry conditions, then exit conditions; the first failure wins.
// Variable names are not checked here.
std::expected<CompiledStrategy, StrategyError> compile_rules(std::string_view strategy_json);

// The condition context of a bar: its features, then its prices and the tracker's
// figures; with an open position also entry_price, unrealized_pnl at this close and
// bars_held. A later name hides an earlier one.
ConditionVariables condition_context(const GraphBar& bar, const PortfolioTracker& tracker,
                                     const GraphPosition* position);

// Exit rules in order (at the close, StrategyExit), then for an open position the
// stop-loss, take-profit and holding-time candidates. A rule that cannot be
// evaluated writes one line to standard error and is not met.
std::vector<ExitCandidate> evaluate_exit_conditions(const CompiledStrategy& strategy, const GraphBar& bar,
                                                    const GraphPosition& position, const PortfolioTracker& tracker);

// One candidate per entry rule that holds, in rule order.
std::vector<EntryCandidate> evaluate_entry_conditions(const CompiledStrategy& strategy, const GraphBar& bar,
                                                      const PortfolioTracker& tracker);

}  // namespace vyr::graph

/*
 * Loads a JSON strategy, checks its values, parses each rule's condition text into a condition
 * expression, and evaluates those expressions against one bar at a time. Conditions read named
 * values: the bar's features, its prices, the portfolio tracker's figures, and the open position's
 * figures when there is one. ContextLookup resolves names one at a time for evaluation.
 * condition_context builds the same names as a whole map, which entry candidates carry. Both give
 * the same answer because the lookup searches the sources in the reverse of the order in which the
 * map overwrites them.
 */
#include "graph_backtester/strategy.hpp"

#include <array>
#include <cstdio>
#include <tuple>

#include "common/json_record.hpp"
#include "common/number_text.hpp"

namespace vyr {

// Pairs each JSON key with the EntryRule member of the same name. StrategyConfig's entry_rules and
// exit_rules hold EntryRule and ExitRule values, so those two records get specializations here as
// well.
template <>
struct RecordFields<graph::EntryRule> {
    static constexpr std::string_view name = "EntryRule";
    static constexpr auto fields =
        std::tuple{field("condition", &graph::EntryRule::condition), field("signal", &graph::EntryRule::signal),
                   field("direction", &graph::EntryRule::direction)};
};

template <>
struct RecordFields<graph::ExitRule> {
    static constexpr std::string_view name = "ExitRule";
    static constexpr auto fields =
        std::tuple{field("condition", &graph::ExitRule::condition), field("reason", &graph::ExitRule::reason)};
};

template <>
struct RecordFields<graph::StrategyConfig> {
    using S = graph::StrategyConfig;
    static constexpr std::string_view name = "StrategyConfig";
    static constexpr auto fields = std::tuple{
        field("entry_rules", &S::entry_rules),     field("exit_rules", &S::exit_rules),
        field("stop_loss_pct", &S::stop_loss_pct), field("take_profit_pct", &S::take_profit_pct),
        field("max_hold_bars", &S::max_hold_bars), field("position_size", &S::position_size)};
};

}  // namespace vyr

namespace vyr::graph {
namespace {

using Getter = double (*)(const GraphBar&, const PortfolioTracker&, const GraphPosition&);

// One named value of the condition context. Every getter takes bar, tracker and position alike, so
// one table type can hold all entries, whichever of the three a getter reads.
struct ContextEntry {
    std::string_view name;
    Getter value;
};

// Entries of every context after the bar's features, in insertion order.
constexpr std::array<ContextEntry, 19> common_entries{{
    {"open", [](const GraphBar& b, const PortfolioTracker&, const GraphPosition&) { return b.open; }},
    {"high", [](const GraphBar& b, const PortfolioTracker&, const GraphPosition&) { return b.high; }},
    {"low", [](const GraphBar& b, const PortfolioTracker&, const GraphPosition&) { return b.low; }},
    {"close", [](const GraphBar& b, const PortfolioTracker&, const GraphPosition&) { return b.close; }},
    {"volume", [](const GraphBar& b, const PortfolioTracker&, const GraphPosition&) { return b.volume; }},
    {"current_balance",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.current_balance; }},
    {"initial_capital",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.initial_capital; }},
    {"total_return_pct",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) {
         // Percent gain over the initial capital: a balance of 11000 on 10000 gives 10.0. An
         // initial capital of 0 makes this an IEEE division by zero, which gives infinity or NaN.
         return (t.current_balance - t.initial_capital) / t.initial_capital * 100.0;
     }},
    {"current_drawdown",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.current_drawdown; }},
    {"max_drawdown", [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.max_drawdown; }},
    {"peak_balance", [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.peak_balance; }},
    {"total_trades",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) {
         return static_cast<double>(t.total_trades);
     }},
    {"win_rate", [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.win_rate; }},
    {"profit_factor",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.profit_factor; }},
    {"sharpe_ratio", [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.sharpe_ratio; }},
    {"total_pnl", [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.total_pnl; }},
    {"realized_pnl", [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.realized_pnl; }},
    {"unrealized_pnl",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.unrealized_pnl; }},
    {"current_position_pnl",
     [](const GraphBar&, const PortfolioTracker& t, const GraphPosition&) { return t.current_position_pnl; }},
}};

// Entries that exits with an open position add last.
constexpr std::array<ContextEntry, 3> position_entries{{
    {"entry_price", [](const GraphBar&, const PortfolioTracker&, const GraphPosition& p) { return p.entry_price; }},
    {"unrealized_pnl",
     [](const GraphBar& b, const PortfolioTracker&, const GraphPosition& p) {
         // Shares its name with the tracker's unrealized_pnl and replaces it whenever a position
         // is open. The sign follows direction: entry 100, close 105 and quantity 2 give 10 for a
         // long (1) and -10 for a short (-1).
         return static_cast<double>(p.direction) * (b.close - p.entry_price) * p.quantity;
     }},
    {"bars_held",
     [](const GraphBar&, const PortfolioTracker&, const GraphPosition& p) { return static_cast<double>(p.bars_held); }},
}};

// Looks names up in the context without building it: the latest entry that
// bears a name is the one the built map would hold.
struct ContextLookup {
    const GraphBar& bar;
    const PortfolioTracker& tracker;
    const GraphPosition* position;  // set for exits with an open position

    // Searches the position entries first, then the common entries, then the features.
    // condition_context writes these sources in the opposite order with insert_or_assign, so the
    // first match here is the value the map would keep. A feature named "close" is therefore
    // hidden by the bar's close. A name found in none of them gives nullopt.
    std::optional<double> operator()(const std::string& name) const {
        // A default position is passed to the common getters, which never read it, so the same
        // call works when no position is open.
        static const GraphPosition flat;
        const GraphPosition& p = position != nullptr ? *position : flat;
        if (position != nullptr) {
            for (const auto& entry : position_entries) {
                if (entry.name == name) return entry.value(bar, tracker, p);
            }
        }
        for (const auto& entry : common_entries) {
            if (entry.name == name) return entry.value(bar, tracker, p);
        }
        const auto it = bar.features.find(name);
        if (it == bar.features.end()) return std::nullopt;
        return it->second;
    }
};

// Builds the whole line, including its newline, before writing it to standard error in a single
// fwrite call.
void report_failure(std::string_view what, std::string_view rule, const ConditionError& error) {
    std::string line = "Error evaluating ";
    line += what;
    line += " condition '";
    line += rule;
    line += "': ";
    line += error.debug();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Whether the rule holds; a failed evaluation is reported and counts as not met.
[[nodiscard]] bool holds(const ConditionExpr& condition, const ContextLookup& lookup, std::string_view what,
                         std::string_view rule) {
    // The lookup is passed as the name resolver, so no context map is built for a rule that does
    // not hold.
    const auto result = evaluate_condition_with(condition, lookup);
    if (!result) {
        report_failure(what, rule, result.error());
        return false;
    }
    return *result;
}

// Case-insensitive search for "short" anywhere in the signal, folding only ASCII capitals:
// "GoSHORT_2" matches, "shrt" does not. Signals shorter than five characters return false straight
// away.
[[nodiscard]] bool mentions_short(std::string_view signal) noexcept {
    constexpr std::string_view word = "short";
    if (signal.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= signal.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < word.size() && match; ++k) {
            char c = signal[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == word[k];
        }
        if (match) return true;
    }
    return false;
}

// The first value of the document out of its range: the position size, then each
// entry rule's direction in list order.
[[nodiscard]] std::optional<StrategyValueError> value_error(const StrategyConfig& config) {
    // Written as "not greater than 0" so that NaN is rejected along with 0 and negative sizes. An
    // absent size passes.
    if (config.position_size && !(*config.position_size > 0.0)) {
        return StrategyValueError{"Invalid position size: " + json::plain_number_text(*config.position_size) +
                                  ", expected a number greater than 0"};
    }
    for (const auto& rule : config.entry_rules) {
        // An absent direction is valid. evaluate_entry_conditions chooses one later from the
        // signal name.
        if (!rule.direction || *rule.direction == 1 || *rule.direction == -1) continue;
        return StrategyValueError{"Invalid direction: " + std::to_string(*rule.direction) + " in entry rule '" +
                                  rule.signal + "', expected 1 or -1"};
    }
    return std::nullopt;
}

}  // namespace

std::string StrategyError::message() const {
    return std::visit([](const auto& e) { return e.message(); }, error);
}

std::expected<CompiledStrategy, StrategyError> compile_rules(std::string_view strategy_json) {
    // The checks run in a fixed order: a JSON error comes first, then a value error, then the
    // first condition that fails to parse, with entry rules before exit rules.
    auto config = json::read_json_document<StrategyConfig>(strategy_json);
    if (!config) return std::unexpected(StrategyError{std::move(config.error())});
    if (auto invalid = value_error(*config)) return std::unexpected(StrategyError{std::move(*invalid)});
    CompiledStrategy strategy;
    strategy.compiled_entries.reserve(config->entry_rules.size());
    for (const auto& rule : config->entry_rules) {
        auto condition = parse_condition(rule.condition);
        if (!condition) return std::unexpected(StrategyError{std::move(condition.error())});
        strategy.compiled_entries.push_back({rule.signal, std::move(*condition), rule.direction});
    }
    strategy.compiled_exits.reserve(config->exit_rules.size());
    for (const auto& rule : config->exit_rules) {
        auto condition = parse_condition(rule.condition);
        if (!condition) return std::unexpected(StrategyError{std::move(condition.error())});
        strategy.compiled_exits.push_back({std::move(*condition), rule.reason});
    }
    // config is moved only here, after both loops have finished reading its rules through
    // config->.
    strategy.config = std::move(*config);
    return strategy;
}

ConditionVariables condition_context(const GraphBar& bar, const PortfolioTracker& tracker,
                                     const GraphPosition* position) {
    static const GraphPosition flat;
    const GraphPosition& p = position != nullptr ? *position : flat;
    // Features go in first. The common entries and position entries that follow overwrite any
    // feature with the same name.
    ConditionVariables context(bar.features.begin(), bar.features.end());
    // The reserve is an upper bound: names that are overwritten do not add to the size.
    context.reserve(bar.features.size() + common_entries.size() + position_entries.size());
    for (const auto& entry : common_entries) {
        context.insert_or_assign(std::string(entry.name), entry.value(bar, tracker, p));
    }
    if (position != nullptr) {
        for (const auto& entry : position_entries) {
            context.insert_or_assign(std::string(entry.name), entry.value(bar, tracker, p));
        }
    }
    return context;
}

std::vector<ExitCandidate> evaluate_exit_conditions(const CompiledStrategy& strategy, const GraphBar& bar,
                                                    const GraphPosition& position, const PortfolioTracker& tracker) {
    // Position values are visible only while the position is open. A closed position is treated
    // like an entry check, with the tracker's unrealized_pnl and no entry_price or bars_held.
    const ContextLookup lookup{bar, tracker, position.is_open ? &position : nullptr};
    std::vector<ExitCandidate> candidates;
    for (const auto& rule : strategy.compiled_exits) {
        if (holds(rule.condition, lookup, "exit", rule.reason)) {
            candidates.push_back({bar.close, GraphExitReason::StrategyExit});
        }
    }
    // Exit rules are evaluated even without an open position. Their candidates are returned, but
    // no stop, target or holding-time check runs.
    if (!position.is_open) return candidates;

    const StrategyConfig& config = strategy.config;
    const double entry = position.entry_price;
    const bool is_long = position.direction > 0;
    if (config.stop_loss_pct) {
        const double s = *config.stop_loss_pct;
        // For a long, entry 100 and s 0.05 give a level of 95, and a bar whose low is 94 adds a
        // candidate at 95. For a short the level is 105, and it is hit when the bar's high reaches
        // it.
        const double level = is_long ? (1.0 - s) * entry : (1.0 + s) * entry;
        if (is_long ? level >= bar.low : bar.high >= level) candidates.push_back({level, GraphExitReason::StopLoss});
    }
    if (config.take_profit_pct) {
        const double t = *config.take_profit_pct;
        // For a long, entry 100 and t 0.1 give 110, hit when the high reaches 110. For a short the
        // level is 90, hit when the low falls to 90 or below. A single bar can add both a stop and
        // a target candidate.
        const double level = is_long ? (1.0 + t) * entry : (1.0 - t) * entry;
        if (is_long ? bar.high >= level : level >= bar.low) candidates.push_back({level, GraphExitReason::TakeProfit});
    }
    // With max_hold_bars of 0, every bar of an open position adds this candidate.
    if (config.max_hold_bars && position.bars_held >= *config.max_hold_bars) {
        candidates.push_back({bar.close, GraphExitReason::MaxHoldTime});
    }
    return candidates;
}

std::vector<EntryCandidate> evaluate_entry_conditions(const CompiledStrategy& strategy, const GraphBar& bar,
                                                      const PortfolioTracker& tracker) {
    // No position is passed, so entry conditions never see entry_price, bars_held or the
    // position's own unrealized_pnl.
    const ContextLookup lookup{bar, tracker, nullptr};
    std::vector<EntryCandidate> candidates;
    for (const auto& rule : strategy.compiled_entries) {
        if (!holds(rule.condition, lookup, "entry", rule.signal)) continue;
        EntryCandidate candidate;
        candidate.signal = rule.signal;
        // The full context map is built only for rules that hold, once per holding rule.
        candidate.features = condition_context(bar, tracker, nullptr);
        candidate.strength = 1.0;
        // An explicit direction wins. Otherwise a signal containing "short" in any letter case,
        // such as "short_breakout", gives -1, and any other signal gives 1.
        candidate.direction = rule.direction.value_or(mentions_short(rule.signal) ? -1 : 1);
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

}  // namespace vyr::graph

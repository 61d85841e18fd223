// Fuzz target for the strategy JSON reader and compiler: any input ends in a
// compiled strategy, a positioned reading error, a value out of range or a
// condition syntax error. A compiled strategy has one parsed condition per rule
// and evaluates its entries and exits on a bar that names every variable, flat
// and with open positions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "graph_backtester/strategy.hpp"

namespace {

using namespace vyr::graph;
using vyr::fuzz::check;

// Picks a value by the name's std::hash, so a name always gets the same value within a run,
// including infinity and NaN. Hash values depend on the standard library, so which name gets which
// value can differ between builds.
double value_of(const std::string& name) {
    constexpr double values[] = {0.0, 1.0, -1.0, 0.5, 100.0, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
    return values[std::hash<std::string>{}(name) % std::size(values)];
}

void add_variables(const ConditionExpr& expr, GraphBar& bar) {
    for (const auto& node : expr.nodes()) {
        // try_emplace keeps the first value when several rules name the same variable.
        if (node.kind == ConditionExpr::Kind::Variable) bar.features.try_emplace(node.name, value_of(node.name));
    }
}

// A reading error must carry a position inside the text. A value error must have one of two
// prefixes, and its message must be its text. Anything else must be a syntax error; std::get
// throws if the variant holds some other alternative, which ends the run.
void check_error(const StrategyError& e, std::string_view text) {
    if (const auto* reading = std::get_if<vyr::json::JsonError>(&e.error)) {
        vyr::fuzz::check_json_error(*reading, text);
        return;
    }
    if (const auto* value = std::get_if<StrategyValueError>(&e.error)) {
        check(value->text.starts_with("Invalid position size: ") || value->text.starts_with("Invalid direction: "));
        check(e.message() == value->text);
        return;
    }
    const auto& condition = std::get<ConditionError>(e.error);
    check(condition.kind == ConditionError::Kind::InvalidSyntax);
    check(e.message().starts_with("Invalid syntax: "));
}

// The bar names every variable used by any rule, so the evaluation never looks up a missing
// feature.
void evaluate(const CompiledStrategy& strategy) {
    GraphBar bar;
    bar.timestamp = 1'700'000'000;
    bar.open = 100.0;
    bar.high = 105.0;
    bar.low = 95.0;
    bar.close = 101.0;
    bar.volume = 1000.0;
    for (const auto& rule : strategy.compiled_entries) add_variables(rule.condition, bar);
    for (const auto& rule : strategy.compiled_exits) add_variables(rule.condition, bar);
    PortfolioTracker tracker(10'000.0);

    // Each rule yields at most one entry. Every entry carries at least the bar's features and a
    // strength of exactly 1.
    const auto entries = evaluate_entry_conditions(strategy, bar, tracker);
    check(entries.size() <= strategy.compiled_entries.size());
    for (const auto& entry : entries) {
        check(entry.features.size() >= bar.features.size());
        check(entry.strength == 1.0);
    }

    // A default position is flat, so only the rule exits can count, at most one per rule.
    GraphPosition flat;
    check(evaluate_exit_conditions(strategy, bar, flat, tracker).size() <= strategy.compiled_exits.size());
    for (const std::int32_t direction : {1, -1}) {
        GraphPosition open{.is_open = true,
                           .direction = direction,
                           .entry_price = 100.0,
                           .entry_time = bar.timestamp - 60,
                           .quantity = 2.0,
                           .bars_held = 3};
        const auto exits = evaluate_exit_conditions(strategy, bar, open, tracker);
        // Open long and short positions may add up to three exits beyond the rules.
        check(exits.size() <= strategy.compiled_exits.size() + 3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto strategy = compile_rules(text);
    if (!strategy) {
        check_error(strategy.error(), text);
        return 0;
    }
    const StrategyConfig& config = strategy->config;
    // There is one compiled rule per configured rule, in the same order, with signal, direction
    // and reason copied across. A direction, when set, is 1 or -1, and a position size, when set,
    // is positive.
    check(strategy->compiled_entries.size() == config.entry_rules.size());
    check(strategy->compiled_exits.size() == config.exit_rules.size());
    check(!config.position_size || *config.position_size > 0.0);
    for (std::size_t i = 0; i < config.entry_rules.size(); ++i) {
        check(strategy->compiled_entries[i].signal == config.entry_rules[i].signal);
        check(strategy->compiled_entries[i].direction == config.entry_rules[i].direction);
        const auto direction = config.entry_rules[i].direction;
        check(!direction || *direction == 1 || *direction == -1);
        // Every entry condition compiles to at least one node.
        check(!strategy->compiled_entries[i].condition.nodes().empty());
    }
    for (std::size_t i = 0; i < config.exit_rules.size(); ++i) {
        check(strategy->compiled_exits[i].reason == config.exit_rules[i].reason);
    }
    evaluate(*strategy);
    return 0;
}

// Fuzz target for the pattern-query reader: any text reads into conditions or the
// numeric-value error, and its matches over a small graph (extreme timestamps,
// NaN, short and empty feature lists included) keep their stated bounds. The query's
// number reader agrees with the condition literal reader on every step.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/saturating.hpp"
#include "fuzz_check.hpp"
#include "graph_analyzer/queries.hpp"
#include "graph_backtester/float_literal.hpp"

namespace {

using namespace vyr::analyzer;
using vyr::fuzz::check;

// The step separator is several bytes long, so arrow.size() is used to step over it, never 1.
constexpr std::string_view arrow = "→";
// Timestamps at the int64 extremes make exit minus entry overflow.
constexpr std::int64_t min_time = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t max_time = std::numeric_limits<std::int64_t>::max();

// The exit price is derived as price + pnl, and the quantity is fixed at 1.
vyr::TradeResult trade(std::int64_t entry, std::int64_t exit, double price, double pnl, vyr::ExitReason reason,
                       const char* side) {
    vyr::TradeResult t;
    t.entry_time = entry;
    t.exit_time = exit;
    t.entry_price = price;
    t.exit_price = price + pnl;
    t.side = side;
    t.pnl = pnl;
    t.exit_reason = reason;
    t.quantity = 1.0;
    return t;
}

// Built once. One trade exits before it enters and has NaN prices. Another spans the whole int64
// range, so its duration saturates. The feature lists have 2, 3 (with a NaN), 1, 2 (with infinity)
// and 0 values, none matching the five trades.
const GraphAnalyzer& graph() {
    static const GraphAnalyzer g = [] {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        GraphAnalyzer built({
            trade(1, 11, 100.0, 10.0, vyr::ExitReason::TakeProfit, "long"),
            trade(20, 30, 101.0, -10.0, vyr::ExitReason::StopLoss, "short"),
            trade(-7, 50, 0.0, 0.0, vyr::ExitReason::TakeProfit, "short"),
            trade(max_time, min_time, nan, nan, vyr::ExitReason::Signal, "long"),
            trade(min_time, max_time, 1e308, 5.0, vyr::ExitReason::StopLoss, "sideways"),
        });
        built.register_feature("ML_Confidence", {0.2, 0.9});
        built.register_feature("Volatility_Regime", {0.3, 0.7, nan});
        built.register_feature("x", {1.7});
        built.register_feature("big", {std::numeric_limits<double>::infinity(), -2.0});
        built.register_feature("empty", {});
        return built;
    }();
    return g;
}

// Mirrors the suffix of a pattern id: each arrow becomes "_to_" and each space becomes '_', so "x
// > 1 → y" becomes "x_>_1__to__y".
std::string rewritten(std::string_view query) {
    std::string out;
    for (std::size_t i = 0; i < query.size();) {
        if (query.substr(i).starts_with(arrow)) {
            out += "_to_";
            i += arrow.size();
        } else {
            out += query[i] == ' ' ? '_' : query[i];
            ++i;
        }
    }
    return out;
}

// Every query splits into one more step than it has arrows, so an empty query gives one step.
// Steps are trimmed of spaces at both ends. Both number readers must accept the same steps and
// give the same bits, except that NaN is compared with isnan, not by payload.
void check_steps(std::string_view query) {
    const auto steps = split_query_steps(query, arrow);
    std::size_t arrows = 0;
    for (std::size_t at = query.find(arrow); at != std::string_view::npos; at = query.find(arrow, at + arrow.size())) {
        ++arrows;
    }
    check(steps.size() == arrows + 1);
    for (const std::string_view step : steps) {
        check(!step.starts_with(' ') && !step.ends_with(' '));
        const auto number = parse_query_number(step);
        const auto literal = vyr::graph::parse_float_literal(step);
        check(number.has_value() == literal.has_value());
        if (number) check(std::isnan(*number) ? std::isnan(*literal) : vyr::fuzz::same_bits(*number, *literal));
    }
}

// A match spans its trade from entry to exit.
void check_match(const PatternMatch& match, std::string_view query) {
    check(match.pattern_id.starts_with("pattern_entry_"));
    check(match.pattern_id.ends_with("_" + rewritten(query)));
    check(match.nodes.size() >= 2 && match.nodes[0].starts_with("entry_"));
    // The first node is an entry node; mapping it back through node_index and trade_of_node gives
    // the trade, whose exit node must come second.
    const std::size_t trade = GraphAnalyzer::trade_of_node(graph().node_index(match.nodes[0]));
    check(trade < graph().trades().size());
    const vyr::TradeResult& t = graph().trades()[trade];
    check(match.nodes[1] == exit_id(trade));
    check(match.outcome.has_value());
    check(match.start_time == t.entry_time && match.end_time == t.exit_time);
    // The duration saturates, as it must for the trade spanning min_time to max_time.
    check(match.outcome->duration == vyr::saturating_sub(t.exit_time, t.entry_time));
    // The exit reason records only the success flag, never the trade's own ExitReason.
    check(match.outcome->exit_reason == (match.outcome->success ? "Success" : "Failure"));
    check(match.features.empty());
    check(match.confidence >= 0.0 && match.confidence <= 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    check_steps(query);
    const auto conditions = parse_pattern_query(query);
    // The only failure is an invalid numeric value, possible only when the query has a '>', and
    // find_patterns must fail on the same query.
    if (!conditions) {
        check(conditions.error() == QueryError::InvalidNumericValue);
        check(query.find('>') != std::string_view::npos);
        check(!find_patterns(graph(), query).has_value());
        return 0;
    }
    for (const PatternCondition& c : *conditions) {
        if (const auto* feature = std::get_if<condition::Feature>(&c)) {
            check(feature->op == CompareOp::Greater || feature->op == CompareOp::Less);
        }
    }
    const auto matches = find_patterns(graph(), query);
    check(matches.has_value());
    // No conditions means no matches. Otherwise there is at most one match per trade, so at most
    // five.
    check(conditions->empty() ? matches->empty() : matches->size() <= graph().trades().size());
    for (const PatternMatch& match : *matches) check_match(match, query);
    return 0;
}

#include "graph_analyzer/queries_bindings.hpp"

#include "python/attributes.hpp"
#include "python/constructor.hpp"

namespace vyr::py {

using analyzer::PatternMatch;
using analyzer::PatternOutcome;

namespace {

[[nodiscard]] std::vector<std::string> node_ids_of(const PatternMatch& match) { return match.nodes.to_vector(); }

}  // namespace

const ClassDescription& PyClass<PatternMatch>::description() {
    static const ClassDescription description{
        .name = "PatternMatch",
        .doc = "Pattern match result",
        .signature = "(pattern_id, confidence, start_time, end_time)",
        .constructor = record_constructor<PatternMatch>,
        .attributes = record_attributes<PatternMatch>({.writable = true,
                                                       .other_access = {"features", "outcome"},
                                                       .extra = {computed<PatternMatch, node_ids_of>("nodes")}}),
    };
    return description;
}

const ClassDescription& PyClass<PatternOutcome>::description() {
    static const ClassDescription description{
        .name = "PatternOutcome",
        .signature = "(success, pnl, duration, exit_reason)",
        .constructor = record_constructor<PatternOutcome>,
        .attributes = record_attributes<PatternOutcome>({.writable = true}),
    };
    return description;
}

}  // namespace vyr::py

#include "graph_analyzer/queries_bindings.hpp"

#include "python/attributes.hpp"
#include "python/constructor.hpp"

namespace vyr::py {

using analyzer::PatternMatch;
using analyzer::PatternOutcome;

namespace {

std::vector<std::string> node_ids_of(const PatternMatch& match) { return match.nodes.to_vector(); }

}  // namespace

const ClassDescription& PyClass<PatternMatch>::description() {
    using M = PatternMatch;
    static const ClassDescription description{
        .name = "PatternMatch",
        .doc = "Pattern match result",
        .signature = "(pattern_id, confidence, start_time, end_time)",
        .constructor = field_constructor<M, &M::pattern_id, &M::confidence, &M::start_time, &M::end_time>,
        .attributes = {read_write<&M::pattern_id>("pattern_id"), read_write<&M::confidence>("confidence"),
                       read_write<&M::start_time>("start_time"), read_write<&M::end_time>("end_time"),
                       computed<M, node_ids_of>("nodes"), read_only<&M::features>("features"),
                       read_only<&M::outcome>("outcome")},
    };
    return description;
}

const ClassDescription& PyClass<PatternOutcome>::description() {
    using O = PatternOutcome;
    static const ClassDescription description{
        .name = "PatternOutcome",
        .signature = "(success, pnl, duration, exit_reason)",
        .constructor = field_constructor<O, &O::success, &O::pnl, &O::duration, &O::exit_reason>,
        .attributes = {read_write<&O::success>("success"), read_write<&O::pnl>("pnl"),
                       read_write<&O::duration>("duration"), read_write<&O::exit_reason>("exit_reason")},
    };
    return description;
}

}  // namespace vyr::py

/*
 * Builds the Python class descriptions of pattern matches and their outcomes from their record
 * field lists. Each description is a function-local static, so it is built once on first use and
 * then shared. The attributes are writable. For a match, `nodes` is exposed through `node_ids_of`,
 * which turns the `NodeIds` view into a plain list of id strings.
 */
#include "graph_analyzer/queries_bindings.hpp"

#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/record_class.hpp"

namespace vyr::py {

using analyzer::PatternMatch;
using analyzer::PatternOutcome;

namespace {

// `NodeIds` may hold a run of a shared trade list, and `to_vector` turns the listed ids and that
// run into one vector of strings for Python.
[[nodiscard]] std::vector<std::string> node_ids_of(const PatternMatch& match) { return match.nodes.to_vector(); }

}  // namespace

const ClassDescription& PyClass<PatternMatch>::description() {
    static const ClassDescription description{
        .name = record_name<PatternMatch>,
        .doc = "Pattern match result",
        .signature = field_signature<PatternMatch, 4>,
        .constructor = record_constructor<PatternMatch>,
        .attributes = record_attributes<PatternMatch>({.writable = true,
                                                       .other_access = {"features", "outcome"},
                                                       .extra = {computed<PatternMatch, node_ids_of>("nodes")}}),
    };
    return description;
}

const ClassDescription& PyClass<PatternOutcome>::description() {
    static const ClassDescription description{
        .name = record_name<PatternOutcome>,
        .signature = field_signature<PatternOutcome>,
        .constructor = record_constructor<PatternOutcome>,
        .attributes = record_attributes<PatternOutcome>({.writable = true}),
    };
    return description;
}

}  // namespace vyr::py

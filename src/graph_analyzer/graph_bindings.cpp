/*
 * Exposes the trade graph to Python as three classes: GraphAnalyzer, built from a backtest JSON
 * text, and the GraphNode and GraphEdge records its queries return. The analyzer's methods bind
 * either its own members or free analysis functions that take it as the first argument. Error
 * results are turned into Python exceptions: query errors become ValueError, missing features
 * KeyError, and unparsable JSON a ValueError. Analyses that report progress are pointed at the
 * standard output. Graph export writes ASCII text straight into the new str.
 */
#include "graph_analyzer/graph_bindings.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <span>
#include <string_view>

#include "graph_analyzer/clusters.hpp"
#include "graph_analyzer/export.hpp"
#include "graph_analyzer/graph_json.hpp"
#include "graph_analyzer/queries_bindings.hpp"
#include "graph_analyzer/report.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/errors.hpp"
#include "python/methods.hpp"
#include "python/record_class.hpp"

namespace vyr::py {

using analyzer::GraphAnalyzer;
using analyzer::GraphEdge;
using analyzer::GraphNode;
using analyzer::PatternMatch;

namespace {

// Raises ValueError carrying the query error's fixed text, such as "Invalid numeric value".
void raise_query_error(analyzer::QueryError error) {
    raise_with_text(PyExc_ValueError, analyzer::query_error_text(error));
}

// Raises KeyError with the message "Feature '<name>' not found", so a missing feature looks like a
// failed dictionary lookup.
void raise_feature_error(const analyzer::FeatureNotFound& error) {
    raise_with_text(PyExc_KeyError, error.message());
}

// The analyses below print their progress to the standard output.
[[nodiscard]] auto find_hedge_fund_patterns(const GraphAnalyzer& analyzer) {
    // The qualified call reaches the analyzer-namespace function rather than this wrapper, passing
    // stdout as the progress sink.
    return analyzer::find_hedge_fund_patterns(analyzer, stdout);
}

[[nodiscard]] auto generate_pattern_report(const GraphAnalyzer& analyzer) {
    // The qualified call reaches the analyzer-namespace report function, which prints to stdout as
    // it works.
    return analyzer::generate_pattern_report(analyzer, stdout);
}

// Methods of the analyzer that need nothing of it.
[[nodiscard]] analyzer::PatternStatistics get_pattern_statistics(const GraphAnalyzer&, std::span<const PatternMatch> matches) {
    // The unused GraphAnalyzer parameter lets a free function be bound with a $self slot; the
    // statistics depend only on the matches passed in.
    return analyzer::get_pattern_statistics(matches);
}

[[nodiscard]] std::string explain_pattern(const GraphAnalyzer&, std::string_view pattern_id) {
    // The explanation depends only on the pattern id; the analyzer argument exists only to fill
    // the $self slot.
    return analyzer::explain_pattern(pattern_id);
}

void raise_invalid_json(const json::JsonError& error) {
    // Raised when from_json fails; the parser's own message follows the "Invalid JSON: " prefix.
    raise_with_text(PyExc_ValueError, "Invalid JSON: " + error.message());
}

// The export as a str; an ASCII text is written straight into the new str, without a second copy.
[[nodiscard]] PyObject* export_graph(const GraphAnalyzer& analyzer) {
    // Measuring first gives the exact byte count and whether every character is ASCII; non-ASCII
    // text falls back to building a std::string and converting it.
    const analyzer::ExportExtent extent = analyzer::measure_graph_export(analyzer);
    if (!extent.ascii) {
        return to_py(analyzer::export_graph(analyzer));
    }
    // A max character of 127 makes a compact one-byte-per-character str, so its buffer holds
    // exactly extent.size bytes. The writer must emit exactly the measured bytes.
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(extent.size), 127);
    if (text == nullptr) {
        // PyUnicode_New has already set the Python error, so null is passed straight back to the
        // caller.
        return nullptr;
    }
    char* out = static_cast<char*>(PyUnicode_DATA(text));
    analyzer::write_graph_export(analyzer, [&out](std::string_view piece) {
        // Each piece is copied at the moving cursor, so the pieces lie back to back in the str's
        // buffer.
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    });
    return text;
}

}  // namespace

const ClassDescription& PyClass<GraphAnalyzer>::description() {
    // Built once on first use. The constructor runs from_json and raises through
    // raise_invalid_json. edges_of_node is exposed as get_node_edges. Methods wrapped in or_raise
    // return std::expected, and the error goes to the named raiser.
    static const ClassDescription description{
        .name = "GraphAnalyzer",
        .doc = "Main GraphAnalyzer class",
        .signature = "(backtest_results_json)",
        .constructor = made_constructor<GraphAnalyzer, GraphAnalyzer::from_json, raise_invalid_json>,
        .methods =
            {
                method<&GraphAnalyzer::register_feature>(
                    {"register_feature", "($self, name, values)", "Register feature values calculated in Python"}),
                method<&GraphAnalyzer::calculate_feature, or_raise<raise_feature_error>>(
                    {"calculate_feature", "($self, feature_name)", "Calculate feature values for all bars"}),
                method<analyzer::find_patterns, or_raise<raise_query_error>>(
                    {"find_patterns", "($self, query)", "Find patterns matching the given query string"}),
                method<&GraphAnalyzer::get_nodes_in_range>(
                    {"get_nodes_in_range", "($self, start_time, end_time)", "Get nodes within a time range"}),
                method<&GraphAnalyzer::edges_of_node>(
                    {"get_node_edges", "($self, node_id)", "Get all edges connected to a node"}),
                method<get_pattern_statistics>(
                    {"get_pattern_statistics", "($self, pattern_matches)", "Calculate pattern statistics"}),
                method<export_graph>({"export_graph", "($self)", "Export graph to JSON"}),
                method<find_hedge_fund_patterns, or_raise<raise_query_error>>(
                    {"find_hedge_fund_patterns", "($self)", "Analyze and find hedge fund patterns automatically"}),
                method<generate_pattern_report, or_raise<raise_query_error>>(
                    {"generate_pattern_report", "($self)", "Generate comprehensive pattern analysis report"}),
                method<explain_pattern>(
                    {"explain_pattern", "($self, pattern_id)", "Explain a trading pattern in human language"}),
                method<analyzer::find_correlation_clusters>(
                    {"find_correlation_clusters", "($self)", "Find correlation-based clustering patterns"}),
            },
    };
    return description;
}

const ClassDescription& PyClass<GraphNode>::description() {
    // The node_type variant gets no attribute of its own; metadata is named under other_access,
    // apart from the plain writable fields.
    static const ClassDescription description{
        .name = record_name<GraphNode>,
        .doc = "Graph node with unique ID",
        .attributes = record_attributes<GraphNode>({.writable = true, .other_access = {"metadata"}, .hidden = {"node_type"}}),
    };
    return description;
}

const ClassDescription& PyClass<GraphEdge>::description() {
    // As with nodes, the edge_type variant is hidden from the attributes, while from, to, weight
    // and the separately listed metadata stay reachable.
    static const ClassDescription description{
        .name = record_name<GraphEdge>,
        .doc = "Graph edge connecting two nodes",
        .attributes = record_attributes<GraphEdge>({.writable = true, .other_access = {"metadata"}, .hidden = {"edge_type"}}),
    };
    return description;
}

}  // namespace vyr::py

#include "graph_analyzer/graph_bindings.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graph_analyzer/clusters.hpp"
#include "graph_analyzer/export.hpp"
#include "graph_analyzer/queries_bindings.hpp"
#include "graph_analyzer/report.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"

namespace vyr::py {

using analyzer::GraphAnalyzer;
using analyzer::GraphEdge;
using analyzer::GraphNode;
using analyzer::PatternMatch;

namespace {

struct MethodDoc {
    const char* name;
    const char* signature;
    const char* doc;
};

constexpr std::array<MethodDoc, 11> analyzer_method_docs{{
    {"register_feature", "($self, name, values)", "Register feature values calculated in Python"},
    {"calculate_feature", "($self, feature_name)", "Calculate feature values for all bars"},
    {"find_patterns", "($self, query)", "Find patterns matching the given query string"},
    {"get_nodes_in_range", "($self, start_time, end_time)", "Get nodes within a time range"},
    {"get_node_edges", "($self, node_id)", "Get all edges connected to a node"},
    {"get_pattern_statistics", "($self, pattern_matches)", "Calculate pattern statistics"},
    {"export_graph", "($self)", "Export graph to JSON"},
    {"find_hedge_fund_patterns", "($self)", "Analyze and find hedge fund patterns automatically"},
    {"generate_pattern_report", "($self)", "Generate comprehensive pattern analysis report"},
    {"explain_pattern", "($self, pattern_id)", "Explain a trading pattern in human language"},
    {"find_correlation_clusters", "($self)", "Find correlation-based clustering patterns"},
}};

const MethodDoc& doc(std::string_view name) { return find_doc(analyzer_method_docs, name); }

PyObject* raise_query_error(analyzer::QueryError error) {
    const std::string text(analyzer::query_error_text(error));
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
}

PyObject* analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        std::string text;
        if (!constructor_parameters<GraphAnalyzer>().parse(args, kwargs, text)) {
            return nullptr;
        }
        auto analyzer = GraphAnalyzer::from_json(text);
        if (!analyzer) {
            std::string message = "Invalid JSON: ";
            message += analyzer.error().message();
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return nullptr;
        }
        return new_instance(type, std::move(*analyzer));
    });
}

PyObject* analyzer_register_feature(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("register_feature"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Exclusive<GraphAnalyzer>::take(self);
        std::string name;
        std::vector<double> values;
        if (!analyzer || !parameters.convert(matched, name, values)) {
            return nullptr;
        }
        analyzer->register_feature(std::move(name), std::move(values));
        Py_RETURN_NONE;
    });
}

PyObject* analyzer_calculate_feature(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("calculate_feature"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Exclusive<GraphAnalyzer>::take(self);
        std::string name;
        if (!analyzer || !parameters.convert(matched, name)) {
            return nullptr;
        }
        auto values = analyzer->calculate_feature(name);
        if (!values) {
            PyErr_SetString(PyExc_KeyError, values.error().message().c_str());
            return nullptr;
        }
        return to_py(*values);
    });
}

PyObject* analyzer_find_patterns(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("find_patterns"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        std::string query;
        if (!analyzer || !parameters.convert(matched, query)) {
            return nullptr;
        }
        auto matches = analyzer::find_patterns(*analyzer, query);
        if (!matches) {
            return raise_query_error(matches.error());
        }
        return to_py(*matches);
    });
}

PyObject* analyzer_get_nodes_in_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("get_nodes_in_range"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        std::int64_t start_time = 0;
        std::int64_t end_time = 0;
        if (!analyzer || !parameters.convert(matched, start_time, end_time)) {
            return nullptr;
        }
        return to_py(analyzer->get_nodes_in_range(start_time, end_time));
    });
}

PyObject* analyzer_get_node_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("get_node_edges"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        std::string node_id;
        if (!analyzer || !parameters.convert(matched, node_id)) {
            return nullptr;
        }
        return to_py(analyzer->edges_of_node(node_id));
    });
}

PyObject* analyzer_get_pattern_statistics(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("get_pattern_statistics"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        std::vector<PatternMatch> matches;
        if (!analyzer || !parameters.convert(matched, matches)) {
            return nullptr;
        }
        return to_py(analyzer::get_pattern_statistics(matches));
    });
}

PyObject* analyzer_explain_pattern(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("GraphAnalyzer", doc("explain_pattern"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        std::string pattern_id;
        if (!analyzer || !parameters.convert(matched, pattern_id)) {
            return nullptr;
        }
        return to_py(analyzer::explain_pattern(pattern_id));
    });
}

PyObject* analyzer_export_graph(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        if (!analyzer) {
            return nullptr;
        }
        // An ASCII text is written straight into the new str, without a second copy.
        const analyzer::ExportExtent extent = analyzer::measure_graph_export(*analyzer);
        if (!extent.ascii) {
            return to_py(analyzer::export_graph(*analyzer));
        }
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(extent.size), 127);
        if (text == nullptr) {
            return nullptr;
        }
        char* out = static_cast<char*>(PyUnicode_DATA(text));
        analyzer::write_graph_export(*analyzer, [&out](std::string_view piece) {
            std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        });
        return text;
    });
}

PyObject* analyzer_find_hedge_fund_patterns(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        if (!analyzer) {
            return nullptr;
        }
        auto matches = analyzer::find_hedge_fund_patterns(*analyzer, stdout);
        if (!matches) {
            return raise_query_error(matches.error());
        }
        return to_py(*matches);
    });
}

PyObject* analyzer_generate_pattern_report(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        if (!analyzer) {
            return nullptr;
        }
        auto report = analyzer::generate_pattern_report(*analyzer, stdout);
        if (!report) {
            return raise_query_error(report.error());
        }
        return to_py(*report);
    });
}

PyObject* analyzer_find_correlation_clusters(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto analyzer = Shared<GraphAnalyzer>::take(self);
        if (!analyzer) {
            return nullptr;
        }
        return to_py(analyzer::find_correlation_clusters(*analyzer));
    });
}

}  // namespace

const ClassDescription& PyClass<GraphAnalyzer>::description() {
    static const ClassDescription description{
        .name = "GraphAnalyzer",
        .doc = "Main GraphAnalyzer class",
        .signature = "(backtest_results_json)",
        .constructor = analyzer_new,
        .methods =
            {
                method_entry(doc("register_feature"), as_method(analyzer_register_feature), with_arguments),
                method_entry(doc("calculate_feature"), as_method(analyzer_calculate_feature), with_arguments),
                method_entry(doc("find_patterns"), as_method(analyzer_find_patterns), with_arguments),
                method_entry(doc("get_nodes_in_range"), as_method(analyzer_get_nodes_in_range), with_arguments),
                method_entry(doc("get_node_edges"), as_method(analyzer_get_node_edges), with_arguments),
                method_entry(doc("get_pattern_statistics"), as_method(analyzer_get_pattern_statistics),
                             with_arguments),
                method_entry(doc("export_graph"), analyzer_export_graph, METH_NOARGS),
                method_entry(doc("find_hedge_fund_patterns"), analyzer_find_hedge_fund_patterns, METH_NOARGS),
                method_entry(doc("generate_pattern_report"), analyzer_generate_pattern_report, METH_NOARGS),
                method_entry(doc("explain_pattern"), as_method(analyzer_explain_pattern), with_arguments),
                method_entry(doc("find_correlation_clusters"), analyzer_find_correlation_clusters, METH_NOARGS),
            },
    };
    return description;
}

const ClassDescription& PyClass<GraphNode>::description() {
    static const ClassDescription description{
        .name = "GraphNode",
        .doc = "Graph node with unique ID",
        .attributes = {read_write<&GraphNode::id>("id"), read_write<&GraphNode::timestamp>("timestamp"),
                       read_only<&GraphNode::metadata>("metadata")},
    };
    return description;
}

const ClassDescription& PyClass<GraphEdge>::description() {
    static const ClassDescription description{
        .name = "GraphEdge",
        .doc = "Graph edge connecting two nodes",
        .attributes = {read_write<&GraphEdge::from>("from"), read_write<&GraphEdge::to>("to"),
                       read_write<&GraphEdge::weight>("weight"), read_only<&GraphEdge::metadata>("metadata")},
    };
    return description;
}

}  // namespace vyr::py

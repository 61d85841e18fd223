/*
 * Streams the whole graph as pretty-printed JSON with sorted keys into bounded pieces.
 * write_graph_export writes edges, metadata and nodes through one writer into a buffer and hands
 * the buffer to the sink whenever it passes piece_size after an element. measure_graph_export and
 * export_graph are just two sinks, one counting bytes and ASCII, the other concatenating.
 */
#include "graph_analyzer/export.hpp"

#include <tuple>

#include "common/json_record.hpp"
#include "common/utf8.hpp"
#include "graph_analyzer/graph_json.hpp"

namespace vyr::analyzer {

namespace {

// Written as the "metadata" object; the RecordFields specialization below lists its fields so
// write_json_value can print it.
struct GraphCounts {
    std::uint64_t edge_count = 0;
    std::uint64_t feature_count = 0;
    std::uint64_t node_count = 0;
};

// A piece is handed on once it passes this size, so the writer's buffer stays small.
constexpr std::size_t piece_size = std::size_t{1} << 16;

}  // namespace

}  // namespace vyr::analyzer

namespace vyr {

template <>
struct RecordFields<analyzer::GraphCounts> {
    static constexpr std::string_view name = "GraphCounts";
    static constexpr auto fields = std::tuple{field("edge_count", &analyzer::GraphCounts::edge_count),
                                              field("feature_count", &analyzer::GraphCounts::feature_count),
                                              field("node_count", &analyzer::GraphCounts::node_count)};
};

}  // namespace vyr

namespace vyr::analyzer {

void write_graph_export(const GraphAnalyzer& graph, const std::function<void(std::string_view)>& sink) {
    std::string piece;
    // Room for two pieces, since the buffer is only emptied after a whole element has crossed
    // piece_size.
    piece.reserve(2 * piece_size);
    const auto hand_on_when_full = [&] {
        // Checked only between elements, so a piece can exceed piece_size by up to one edge or
        // node.
        if (piece.size() >= piece_size) {
            sink(piece);
            piece.clear();
        }
    };
    json::JsonPrettyWriter w(piece, {.exponent = json::ExponentStyle::Plain, .sorted_keys = true});
    const GraphCounts counts{graph.edge_count(), graph.feature_count(), graph.node_count()};
    w.begin_object();
    // Top-level keys are written by hand in byte order ("edges" < "metadata" < "nodes") to match
    // sorted_keys.
    w.plain_key("edges");
    w.begin_array();
    graph.for_each_edge([&](const EdgeRef& ref) {
        json::write_json_value(w, graph.edge(ref));
        hand_on_when_full();
    });
    w.end_array();
    w.plain_key("metadata");
    json::write_json_value(w, counts);
    w.plain_key("nodes");
    w.begin_array();
    for (std::size_t i = 0; i < graph.node_count(); ++i) {
        json::write_json_value(w, graph.node(i));
        hand_on_when_full();
    }
    w.end_array();
    w.end_object();
    // The last piece always holds at least the closing brackets, so the sink is called at least
    // once, even for a graph with no nodes.
    sink(piece);
}

ExportExtent measure_graph_export(const GraphAnalyzer& graph) {
    ExportExtent extent;
    write_graph_export(graph, [&](std::string_view piece) {
        extent.size += piece.size();
        // Once any piece contains a non-ASCII byte, ascii stays false.
        extent.ascii = extent.ascii && is_ascii(piece);
    });
    return extent;
}

std::string export_graph(const GraphAnalyzer& graph) {
    std::string out;
    write_graph_export(graph, [&](std::string_view piece) { out.append(piece); });
    return out;
}

}  // namespace vyr::analyzer

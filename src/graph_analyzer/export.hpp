// The whole trade graph as one pretty-printed JSON text with sorted keys.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "graph_analyzer/graph.hpp"

namespace vyr::analyzer {

// {"edges": [...], "metadata": {"edge_count", "feature_count", "node_count"}, "nodes": [...]},
// every object's keys in byte order, node and edge kinds as single-key objects.
[[nodiscard]] std::string export_graph(const GraphAnalyzer& graph);

// The export text in consecutive pieces of bounded size, handed to `sink` in order.
void write_graph_export(const GraphAnalyzer& graph, const std::function<void(std::string_view)>& sink);

// Length of the export text in bytes, and whether all of it is ASCII.
struct ExportExtent {
    std::size_t size = 0;
    bool ascii = true;
};
[[nodiscard]] ExportExtent measure_graph_export(const GraphAnalyzer& graph);

}  // namespace vyr::analyzer

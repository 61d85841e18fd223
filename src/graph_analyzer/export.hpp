// The whole trade graph as one pretty-printed JSON text with sorted keys.
#pragma once

#include <string>

#include "graph_analyzer/graph.hpp"

namespace vyr::analyzer {

// {"edges": [...], "metadata": {"edge_count", "feature_count", "node_count"}, "nodes": [...]},
// every object's keys in byte order, node and edge kinds as single-key objects.
std::string export_graph(const GraphAnalyzer& graph);

}  // namespace vyr::analyzer

// Python classes of the trade graph: the analyzer, its nodes and its edges.
#pragma once

#include "graph_analyzer/graph.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::analyzer::GraphAnalyzer);
VYR_PY_CLASS(vyr::analyzer::GraphNode);
VYR_PY_CLASS(vyr::analyzer::GraphEdge);

/*
 * Registers the four graph-analyzer classes in the given module; && stops at the first failure and
 * returns false, leaving later classes unregistered.
 */
#include "graph_analyzer/bindings.hpp"

#include "graph_analyzer/graph_bindings.hpp"
#include "graph_analyzer/queries_bindings.hpp"
#include "python/module_support.hpp"

namespace vyr::py {

bool add_graph_analyzer_classes(PyObject* module) {
    return add_class<analyzer::GraphAnalyzer>(module) && add_class<analyzer::PatternMatch>(module) &&
           add_class<analyzer::GraphNode>(module) && add_class<analyzer::GraphEdge>(module);
}

}  // namespace vyr::py

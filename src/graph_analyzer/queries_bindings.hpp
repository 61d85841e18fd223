// Python classes of pattern matches and their outcomes.
#pragma once

#include "graph_analyzer/queries.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::analyzer::PatternMatch);
VYR_PY_CLASS(vyr::analyzer::PatternOutcome);

// Python classes of the exit rules, the exit controller and the exit counters.
#pragma once

#include "core/exit_controller.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::ExitRules);
VYR_PY_CLASS(vyr::ExitController);
VYR_PY_CLASS(vyr::ExitStatistics);

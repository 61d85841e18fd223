// Python class DashboardGenerator.
#pragma once

#include "dashboard/generator.hpp"
#include "python/class_registry.hpp"

// Registers DashboardGenerator as a Python class through the shared class registry.
VYR_PY_CLASS(vyr::dashboard::DashboardGenerator);

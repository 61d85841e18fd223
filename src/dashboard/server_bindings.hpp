// DashboardGenerator.plot: serves a dashboard result until Ctrl+C.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "dashboard/generator.hpp"
#include "dashboard/records_bindings.hpp"

namespace vyr::py {

// Serves result on host:port, opening the browser when asked; None once the server
// stops, or null with the error pending.
[[nodiscard]] PyObject* plot_dashboard(const dashboard::DashboardGenerator& generator,
                                       const BorrowedDashboardResult& result, std::uint16_t port, bool auto_open,
                                       std::string host);

}  // namespace vyr::py

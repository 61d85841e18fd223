// DashboardGenerator.plot: serves a dashboard result until Ctrl+C.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "dashboard/generator.hpp"
#include "dashboard/records_bindings.hpp"

namespace vyr::py {

// A TCP port: an int from 0 to 65535.
struct Port {
    std::uint16_t value = 8000;
};

[[nodiscard]] bool from_py(PyObject* object, Port& out);

// Serves result on host:port, opening the browser when asked; None once the server
// stops, or null with the error pending.
[[nodiscard]] PyObject* plot_dashboard(const dashboard::DashboardGenerator& generator,
                                       const BorrowedDashboardResult& result, Port port, bool auto_open,
                                       std::string host);

}  // namespace vyr::py

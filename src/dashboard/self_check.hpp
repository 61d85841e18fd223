// Consistency check of a finished dashboard: reports figures that cannot be right.
#pragma once

#include <string>
#include <vector>

#include "dashboard/records.hpp"

namespace vyr::dashboard {

// The warnings for `result`, in check order; empty when everything looks right.
[[nodiscard]] std::vector<std::string> dashboard_metric_warnings(const DashboardResult& result);

// Prints the warnings under a header to the process's standard output; prints nothing
// when there are none. Never fails and changes nothing.
void check_dashboard_metrics(const DashboardResult& result);

}  // namespace vyr::dashboard

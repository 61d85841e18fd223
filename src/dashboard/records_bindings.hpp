// Python classes of the dashboard records: read-only attributes, no constructor.
#pragma once

#include <Python.h>

#include <optional>

#include "dashboard/records.hpp"
#include "python/borrow.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::dashboard::BarOHLC);
VYR_PY_CLASS(vyr::dashboard::EquityPoint);
VYR_PY_CLASS(vyr::dashboard::DrawdownPoint);
VYR_PY_CLASS(vyr::dashboard::IntrabarPoint);
VYR_PY_CLASS(vyr::dashboard::MonthlyReturn);
VYR_PY_CLASS(vyr::dashboard::TradeStatistics);
VYR_PY_CLASS(vyr::dashboard::PerformanceMetrics);
VYR_PY_CLASS(vyr::dashboard::ExtendedTradeInfo);
VYR_PY_CLASS(vyr::dashboard::DashboardResult);

namespace vyr::py {

// Read access to the DashboardResult inside object for one call, without a copy;
// empty with TypeError "'<type>' object cannot be converted to 'DashboardResult'"
// pending for an object of another class.
[[nodiscard]] inline Shared<dashboard::DashboardResult> borrow_dashboard_result(PyObject* object) {
    return Shared<dashboard::DashboardResult>::take(object);
}

// A DashboardResult argument read in place for the length of one call; converted
// by from_py, so the argument list names it in a TypeError.
struct BorrowedDashboardResult {
    std::optional<Shared<dashboard::DashboardResult>> borrow;

    const dashboard::DashboardResult& operator*() const { return **borrow; }
};

[[nodiscard]] inline bool from_py(PyObject* object, BorrowedDashboardResult& out) {
    auto borrowed = borrow_dashboard_result(object);
    if (!borrowed) {
        return false;
    }
    out.borrow.emplace(std::move(borrowed));
    return true;
}

}  // namespace vyr::py

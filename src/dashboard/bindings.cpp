/*
 * Registers the dashboard's ten generator and record classes in a Python module, in a fixed order.
 */
#include "dashboard/bindings.hpp"

#include "dashboard/generator_bindings.hpp"
#include "dashboard/records_bindings.hpp"
#include "python/module_support.hpp"

namespace vyr::py {

bool add_dashboard_classes(PyObject* module) {
    using namespace vyr::dashboard;
    // The && chain stops at the first add_class that returns false, skips the classes after it and
    // returns false.
    return add_class<DashboardGenerator>(module) && add_class<DashboardResult>(module) &&
           add_class<ExtendedTradeInfo>(module) && add_class<IntrabarPoint>(module) && add_class<BarOHLC>(module) &&
           add_class<PerformanceMetrics>(module) && add_class<EquityPoint>(module) &&
           add_class<DrawdownPoint>(module) && add_class<MonthlyReturn>(module) && add_class<TradeStatistics>(module);
}

}  // namespace vyr::py

// Compiled by ctest twice: as it stands it must compile; with VYR_MISMATCH one row's text
// signature names another count of parameters than its function takes, and the compile
// must fail on that row.
#include "python/methods.hpp"

namespace {

double scaled(double value, double factor) { return value * factor; }

struct Counter {
    int count = 0;
    [[nodiscard]] int plus(int step) const { return count + step; }
};

}  // namespace

VYR_PY_CLASS(Counter);

vyr::py::MethodEntry rows[] = {
    vyr::py::function<scaled>({"scaled", "(value, factor=1.0)", "value times factor"}),
    vyr::py::method<&Counter::plus>({"plus", "($self, step)", "count plus step"}),
    vyr::py::static_method<Counter, scaled>({"scaled", "(value, *, factor)"}),
#ifdef VYR_MISMATCH
    vyr::py::method<&Counter::plus>({"plus", "($self)", "the step left out"}),
#endif
};

// Bars read in place from a table's columns: bar i is assembled from element i of each
// column when it is asked for, so a run needs no copy of its bars.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.hpp"

namespace vyr {

struct BarColumns {
    const std::int64_t* timestamp = nullptr;
    const double* open = nullptr;
    const double* high = nullptr;
    const double* low = nullptr;
    const double* close = nullptr;
    const double* volume = nullptr;  // its first volume_length bars; the others have volume 0
    std::size_t volume_length = 0;
    std::size_t length = 0;  // every price column holds at least this many elements

    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    Bar operator[](std::size_t i) const {
        return Bar{timestamp[i], open[i], high[i], low[i], close[i], i < volume_length ? volume[i] : 0.0};
    }
    // Single fields, for loops that need no whole bar.
    std::int64_t timestamp_at(std::size_t i) const { return timestamp[i]; }
    double high_at(std::size_t i) const { return high[i]; }
    double low_at(std::size_t i) const { return low[i]; }
    double close_at(std::size_t i) const { return close[i]; }
    Bar back() const { return (*this)[length - 1]; }
};

}  // namespace vyr

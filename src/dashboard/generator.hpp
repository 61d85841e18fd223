// DashboardGenerator: its settings and the two file exports.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "dashboard/builder.hpp"
#include "dashboard/output_file.hpp"
#include "dashboard/records.hpp"

namespace vyr::dashboard {

// The generator's record: five settings, fixed at construction (the dashboard itself
// is built by build_dashboard).
struct DashboardGenerator {
    DashboardSettings settings;
};

// The text of trades.csv: the 18-column header line, then one line per trade.
[[nodiscard]] std::string trades_csv_text(std::span<const ExtendedTradeInfo> trades);

// Write dashboard.json / trades.csv to path, then print the success line to standard output.
// dashboard.json is written in pieces as its text is built. interrupted decides whether a
// signal ends a blocked open or write (OutputFile).
[[nodiscard]] std::expected<void, FileWriteError> export_to_json(const DashboardResult& result,
                                                                 const std::string& path,
                                                                 InterruptCheck interrupted = nullptr);
[[nodiscard]] std::expected<void, FileWriteError> export_trades_to_csv(std::span<const ExtendedTradeInfo> trades,
                                                                       const std::string& path,
                                                                       InterruptCheck interrupted = nullptr);

}  // namespace vyr::dashboard

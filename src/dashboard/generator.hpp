// DashboardGenerator: its settings and the two file exports.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "dashboard/builder.hpp"
#include "dashboard/records.hpp"

namespace vyr::dashboard {

// The generator's record: five settings, fixed at construction (the dashboard itself
// is built by build_dashboard).
struct DashboardGenerator {
    DashboardSettings settings;
};

// A file that could not be created or written.
struct FileWriteError {
    int os_error = 0;  // errno; 0 for a name that can never be a path
    // "No such file or directory (os error 2)", or the reason a name is refused.
    std::string text() const;
};

// A file created (or truncated) for writing, written in pieces and closed once.
class OutputFile {
public:
    static std::expected<OutputFile, FileWriteError> create(const std::string& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    std::expected<void, FileWriteError> write(std::string_view bytes);
    // Closes the file; a later write or close is not allowed.
    std::expected<void, FileWriteError> close();

private:
    explicit OutputFile(int fd) noexcept : fd_(fd) {}
    int fd_;
};

// Writes bytes to path in one go, creating the file or truncating it first.
std::expected<void, FileWriteError> write_whole_file(const std::string& path, std::string_view bytes);

// The text of trades.csv: the 18-column header line, then one line per trade.
std::string trades_csv_text(std::span<const ExtendedTradeInfo> trades);

// Write dashboard.json / trades.csv to path, then print the success line to standard output.
// dashboard.json is written in pieces as its text is built.
std::expected<void, FileWriteError> export_to_json(const DashboardResult& result, const std::string& path);
std::expected<void, FileWriteError> export_trades_to_csv(std::span<const ExtendedTradeInfo> trades,
                                                         const std::string& path);

}  // namespace vyr::dashboard

// Bars of the graph backtester from a CSV text file: a header line naming the
// columns, then one bar per line. Extra numeric columns become the bar's features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyr::graph {

struct GraphBar {
    std::int64_t timestamp = 0;  // the file's integer unchanged, or Unix seconds of a date and time
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
    std::unordered_map<std::string, double> features;  // extra columns that parsed on this bar
};

struct CsvLoadError {
    enum class Kind : std::uint8_t { IoError, ParseError, InvalidFormat };
    Kind kind = Kind::IoError;
    // IoError: the operating system's error number, or 0 for a failure of our own
    // (io_kind and text then name it, e.g. InvalidData and the UTF-8 message).
    int os_error = 0;
    std::string_view io_kind;
    std::string text;

    // "IO error: ...", "Parse error: ...", "Invalid format: ...".
    [[nodiscard]] std::string message() const;
    // InvalidFormat("Empty file"), IoError(Os { code: 2, kind: NotFound, message: "..." }).
    [[nodiscard]] std::string debug() const;
};

// The longest line read, in bytes without its line end: 1 MiB. A cell holds at most 25 bytes
// with its comma (the longest shortest form of a double), so a bar line of this length has
// over 40,000 columns, where wide feature files have a few thousand; a longer line (a file
// without line ends, a device of zeros) stops the read before it can use up memory.
inline constexpr std::size_t max_csv_line_bytes = std::size_t{1} << 20;

class CsvBarLoader {
public:
    explicit CsvBarLoader(std::string path) : file_path(std::move(path)) {}

    // Reads the whole file: the bars sorted by timestamp (stable), or the first
    // failure. headers takes the header line's names as soon as it is read.
    [[nodiscard]] std::expected<std::vector<GraphBar>, CsvLoadError> load();
    // The same reading of text in place of the file's contents; file_path is not used.
    [[nodiscard]] std::expected<std::vector<GraphBar>, CsvLoadError> load_text(std::string_view text);

    // The header names other than the time, price and volume columns, in order.
    [[nodiscard]] std::vector<std::string> feature_columns() const;

    std::string file_path;
    std::vector<std::string> headers;
    // A longer line fails: "Line N: Longer than <bound> bytes", InvalidFormat for the header
    // line, ParseError for a data line.
    std::size_t max_line_bytes = max_csv_line_bytes;
};

// A price or volume cell as a float, or ParseError "Line N: Cannot parse '<column>' as f64: ...".
[[nodiscard]] std::expected<double, CsvLoadError> parse_bar_field(std::string_view text, std::string_view column,
                                                                  std::size_t line_number);

// A time cell: a decimal integer unchanged, else "%Y-%m-%d %H:%M:%S" in UTC as Unix seconds.
[[nodiscard]] std::optional<std::int64_t> parse_bar_time(std::string_view text) noexcept;

// The error kind name of an operating-system error number (NotFound, PermissionDenied, ...).
[[nodiscard]] std::string_view io_error_kind_name(int os_error) noexcept;

}  // namespace vyr::graph

// Fuzz target for the CSV bar loader: any text loads to bars sorted by time or to
// one error. The text read in memory and the same bytes read from a file give the
// same headers and the same bars or error; bars hold only feature columns.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "graph_backtester/csv_loader.hpp"

namespace {

using namespace vyr::graph;
using vyr::fuzz::check;
using vyr::fuzz::same_bits;
using Loaded = std::expected<std::vector<GraphBar>, CsvLoadError>;

// A file in memory that holds the current input; one for the whole run.
std::string file_with(std::string_view text) {
    static const int fd = memfd_create("csv_loader_fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
        check(n > 0);
        written += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

bool same_bar(const GraphBar& a, const GraphBar& b) {
    if (a.timestamp != b.timestamp || !same_bits(a.open, b.open) || !same_bits(a.high, b.high) ||
        !same_bits(a.low, b.low) || !same_bits(a.close, b.close) || !same_bits(a.volume, b.volume) ||
        a.features.size() != b.features.size()) {
        return false;
    }
    for (const auto& [name, value] : a.features) {
        const auto it = b.features.find(name);
        if (it == b.features.end() || !same_bits(value, it->second)) return false;
    }
    return true;
}

bool same_outcome(const Loaded& a, const Loaded& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().debug() == b.error().debug();
    return std::ranges::equal(*a, *b, same_bar);
}

void check_error(const CsvLoadError& e) {
    const std::string message = e.message();
    switch (e.kind) {
        case CsvLoadError::Kind::IoError: check(message.starts_with("IO error: ")); break;
        case CsvLoadError::Kind::ParseError: check(message.starts_with("Parse error: Line ")); break;
        case CsvLoadError::Kind::InvalidFormat: check(message.starts_with("Invalid format: ")); break;
    }
    check(vyr::fuzz::is_utf8(e.debug()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CsvBarLoader in_memory("");
    const Loaded bars = in_memory.load_text(text);

    CsvBarLoader from_file(file_with(text));
    const Loaded file_bars = from_file.load();
    check(same_outcome(bars, file_bars));
    check(in_memory.headers == from_file.headers);

    if (!bars) {
        check_error(bars.error());
        if (text.empty()) check(bars.error().kind == CsvLoadError::Kind::InvalidFormat);
        return 0;
    }
    check(!in_memory.headers.empty());
    check(bars->size() <= static_cast<std::size_t>(std::ranges::count(text, '\n')));
    check(std::ranges::is_sorted(*bars, {}, &GraphBar::timestamp));
    const std::vector<std::string> features = in_memory.feature_columns();
    for (const GraphBar& bar : *bars) {
        for (const auto& [name, value] : bar.features) check(std::ranges::find(features, name) != features.end());
    }
    return 0;
}

/*
 * Writes the two export files of a dashboard: trades.csv from a compile-time column table, and
 * dashboard.json streamed in pieces. The same column tuple produces both the header text,
 * assembled at compile time, and each trade line. A column's name and its value therefore always
 * line up. The JSON export creates the output file only when the first piece is drained, and
 * prints a success line only after the file has been closed.
 */
#include "dashboard/generator.hpp"

#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>

#include "common/console.hpp"
#include "common/number_text.hpp"
#include "common/static_text.hpp"
#include "dashboard/dashboard_json.hpp"

namespace vyr::dashboard {
namespace {

// The columns of trades.csv, in order: the header names them, each line holds their values.
using Trade = ExtendedTradeInfo;
// Every member named here needs an append_cell overload for its type, or the line builder fails to
// compile; adding a column changes the header and the lines together.
constexpr auto csv_columns = std::tuple{
    field("trade_id", &Trade::trade_id),
    field("open_time", &Trade::open_time),
    field("close_time", &Trade::close_time),
    field("entry_price", &Trade::entry_price),
    field("exit_price", &Trade::exit_price),
    field("side", &Trade::side),
    field("profit", &Trade::profit),
    field("returns", &Trade::returns),
    field("exit_reason", &Trade::exit_reason),
    field("duration_bars", &Trade::duration_bars),
    field("price_change", &Trade::price_change),
    field("price_change_pct", &Trade::price_change_pct),
    field("contract_size", &Trade::contract_size),
    field("quantity", &Trade::quantity),
    field("max_favorable_excursion", &Trade::max_favorable_excursion),
    field("max_adverse_excursion", &Trade::max_adverse_excursion),
    field("max_favorable_excursion_signed", &Trade::max_favorable_excursion_signed),
    field("max_adverse_excursion_signed", &Trade::max_adverse_excursion_signed),
};

constexpr std::string_view csv_header = static_text<[](auto put) {
    std::apply(
        [&](const auto&... column) {
            // The first flag puts a comma before every name except the first.
            bool first = true;
            ((put(first ? "" : ","), first = false, put(column.name)), ...);
        },
        csv_columns);
    put("\n");
}>;

void append_cell(std::string& out, std::int64_t value) {
    char text[json::integer_text_capacity];
    out.append(text, json::write_integer(text, value));
}

// 32-bit fields are widened and written the same way as the 64-bit ones.
void append_cell(std::string& out, std::int32_t value) { append_cell(out, std::int64_t{value}); }

// Floats are written in the plain number text produced by the json number helpers.
void append_cell(std::string& out, double value) {
    char text[json::plain_number_capacity];
    out.append(text, json::write_plain_number(text, value));
}

void append_cell(std::string& out, const std::string& value) { out += value; }

void append_trade_line(std::string& out, const ExtendedTradeInfo& t) {
    std::apply(
        [&](const auto&... column) {
            bool first = true;
            ((out += first ? "" : ",", first = false, append_cell(out, t.*column.member)), ...);
        },
        csv_columns);
    out += '\n';
}

// The dashboard text goes to the file in pieces of about this size, so the export holds no
// more than the largest single piece (the embedded backtest result) in memory.
constexpr std::size_t json_piece = std::size_t{1} << 20;

void print_success(std::string_view success, const std::string& path) { console::line(std::string(success) + path); }

}  // namespace

std::string trades_csv_text(std::span<const ExtendedTradeInfo> trades) {
    std::string out;
    // Only the header's size is reserved; the string grows as the trade lines are appended.
    out.reserve(csv_header.size());
    out += csv_header;
    for (const ExtendedTradeInfo& trade : trades) {
        append_trade_line(out, trade);
    }
    return out;
}

// The file is created when the first piece of text is ready: a dashboard smaller than a piece is
// written whole, and the largest piece is built before the file is touched.
std::expected<void, FileWriteError> export_to_json(const DashboardResult& result, const std::string& path,
                                                   InterruptCheck interrupted) {
    std::optional<OutputFile> file;
    FileWriteError failure;
    // The drain is the only place the file is opened. It stores the error in failure before
    // returning false, so the caller can return it.
    const auto drain = [&](std::string& text) {
        if (!file) {
            auto created = OutputFile::create(path, interrupted);
            if (!created) {
                failure = created.error();
                return false;
            }
            file.emplace(std::move(*created));
        }
        auto written = file->write(text);
        text.clear();
        if (!written) {
            failure = written.error();
            return false;
        }
        return true;
    };
    std::string buffer;
    // The final drain flushes whatever stays in the buffer, below a piece, after the last record.
    // When nothing was drained before, this call also creates the file, so file holds a value
    // whenever this check passes.
    if (!write_dashboard_json(result, buffer, json_piece, drain) || !drain(buffer)) {
        return std::unexpected(failure);
    }
    if (auto closed = file->close(); !closed) {
        return closed;
    }
    // Printed only after a successful close, never for a partly written file.
    print_success("✅ Дашборд экспортирован в ", path);
    return {};
}

std::expected<void, FileWriteError> export_trades_to_csv(std::span<const ExtendedTradeInfo> trades,
                                                         const std::string& path, InterruptCheck interrupted) {
    // Unlike the JSON export, this builds the whole CSV text in memory before the file is written.
    if (auto written = write_whole_file(path, trades_csv_text(trades), interrupted); !written) {
        return written;
    }
    print_success("✅ Торги экспортированы в ", path);
    return {};
}

}  // namespace vyr::dashboard

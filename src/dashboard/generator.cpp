#include "dashboard/generator.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "common/console.hpp"
#include "common/number_text.hpp"
#include "dashboard/dashboard_json.hpp"

namespace vyr::dashboard {
namespace {

constexpr std::string_view csv_header =
    "trade_id,open_time,close_time,entry_price,exit_price,side,profit,returns,exit_reason,duration_bars,"
    "price_change,price_change_pct,contract_size,quantity,max_favorable_excursion,max_adverse_excursion,"
    "max_favorable_excursion_signed,max_adverse_excursion_signed\n";

void append_integer(std::string& out, std::int64_t value) {
    char text[json::integer_text_capacity];
    out.append(text, json::write_integer(text, value));
}

void append_number(std::string& out, double value) {
    char text[json::plain_number_capacity];
    out.append(text, json::write_plain_number(text, value));
}

void append_trade_line(std::string& out, const ExtendedTradeInfo& t) {
    append_integer(out, t.trade_id);
    out += ',';
    append_integer(out, t.open_time);
    out += ',';
    append_integer(out, t.close_time);
    out += ',';
    append_number(out, t.entry_price);
    out += ',';
    append_number(out, t.exit_price);
    out += ',';
    out += t.side;
    out += ',';
    append_number(out, t.profit);
    out += ',';
    append_number(out, t.returns);
    out += ',';
    out += t.exit_reason;
    out += ',';
    append_integer(out, t.duration_bars);
    for (const double value : {t.price_change, t.price_change_pct, t.contract_size, t.quantity,
                               t.max_favorable_excursion, t.max_adverse_excursion, t.max_favorable_excursion_signed,
                               t.max_adverse_excursion_signed}) {
        out += ',';
        append_number(out, value);
    }
    out += '\n';
}

// The dashboard text goes to the file in pieces of about this size, so the export holds no
// more than the largest single piece (the embedded backtest result) in memory.
constexpr std::size_t json_piece = std::size_t{1} << 20;

void print_success(std::string_view success, const std::string& path) { console::line(std::string(success) + path); }

}  // namespace

std::string trades_csv_text(std::span<const ExtendedTradeInfo> trades) {
    std::string out;
    out.reserve(csv_header.size());
    out += csv_header;
    for (const ExtendedTradeInfo& trade : trades) {
        append_trade_line(out, trade);
    }
    return out;
}

// The file is created when the first piece of text is ready: a dashboard smaller than a piece is
// written whole, and the largest piece is built before the file is touched.
std::expected<void, FileWriteError> export_to_json(const DashboardResult& result, const std::string& path) {
    std::optional<OutputFile> file;
    FileWriteError failure;
    const auto drain = [&](std::string& text) {
        if (!file) {
            auto created = OutputFile::create(path);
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
    if (!write_dashboard_json(result, buffer, json_piece, drain) || !drain(buffer)) {
        return std::unexpected(failure);
    }
    if (auto closed = file->close(); !closed) {
        return closed;
    }
    print_success("✅ Дашборд экспортирован в ", path);
    return {};
}

std::expected<void, FileWriteError> export_trades_to_csv(std::span<const ExtendedTradeInfo> trades,
                                                         const std::string& path) {
    if (auto written = write_whole_file(path, trades_csv_text(trades)); !written) {
        return written;
    }
    print_success("✅ Торги экспортированы в ", path);
    return {};
}

}  // namespace vyr::dashboard

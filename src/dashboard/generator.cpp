#include "dashboard/generator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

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

std::expected<void, FileWriteError> write_and_report(const std::string& path, std::string_view bytes,
                                                     std::string_view success) {
    if (auto written = write_whole_file(path, bytes); !written) {
        return written;
    }
    console::line(std::string(success) + path);
    return {};
}

}  // namespace

std::string FileWriteError::text() const {
    if (os_error == 0) {
        return "file name contained an unexpected NUL byte";
    }
    std::string text = std::system_category().message(os_error);
    text += " (os error ";
    text += std::to_string(os_error);
    text += ')';
    return text;
}

std::expected<void, FileWriteError> write_whole_file(const std::string& path, std::string_view bytes) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(FileWriteError{0});
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(FileWriteError{errno});
    }
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return std::unexpected(FileWriteError{error});
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    // Delayed write errors (a full disk on a network file system) surface at close.
    if (::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(FileWriteError{errno});
    }
    return {};
}

std::string trades_csv_text(std::span<const ExtendedTradeInfo> trades) {
    std::string out;
    out.reserve(csv_header.size());
    out += csv_header;
    for (const ExtendedTradeInfo& trade : trades) {
        append_trade_line(out, trade);
    }
    return out;
}

std::expected<void, FileWriteError> export_to_json(const DashboardResult& result, const std::string& path) {
    return write_and_report(path, dashboard_json_text(result), "✅ Дашборд экспортирован в ");
}

std::expected<void, FileWriteError> export_trades_to_csv(std::span<const ExtendedTradeInfo> trades,
                                                         const std::string& path) {
    return write_and_report(path, trades_csv_text(trades), "✅ Торги экспортированы в ");
}

}  // namespace vyr::dashboard

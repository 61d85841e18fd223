#include "core/backtest_json.hpp"

#include <tuple>

#include "common/json_record.hpp"

namespace vyr {
namespace {

// "`None`, `TakeProfit`, ..., `MinProfitReached`"
const std::string& exit_reason_list() {
    static const std::string list = [] {
        std::string s;
        for (const auto name : exit_reason_names) {
            if (!s.empty()) s += ", ";
            s += '`';
            s += name;
            s += '`';
        }
        return s;
    }();
    return list;
}

json::JsonResult<ExitReason> exit_reason_named(json::JsonReader& r, std::string_view name) {
    for (std::size_t i = 0; i < exit_reason_count; ++i) {
        if (exit_reason_names[i] == name) return static_cast<ExitReason>(i);
    }
    return std::unexpected(r.unknown_variant(name, exit_reason_list()));
}

}  // namespace

// An exit reason is its member name, or an object {"Name": null}.
json::JsonStatus read_json_value(json::JsonReader& r, ExitReason& out) {
    using json::JsonErrorKind;
    using json::JsonToken;
    const JsonToken token = r.peek();
    if (token == JsonToken::String) {
        auto name = r.read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        auto reason = exit_reason_named(r, *name);
        if (!reason) return std::unexpected(std::move(reason.error()));
        out = *reason;
        return {};
    }
    if (token == JsonToken::Eof) return std::unexpected(r.error(JsonErrorKind::EofWhileParsingValue));
    if (token != JsonToken::Object) return std::unexpected(r.error_at(r.offset() + 1, JsonErrorKind::ExpectedValue));

    if (auto st = r.begin_object(); !st) return st;
    if (r.peek() != JsonToken::String) return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto reason = exit_reason_named(r, *name);
    if (!reason) return std::unexpected(std::move(reason.error()));
    if (auto st = r.expect_colon(); !st) return st;
    auto is_null = r.try_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (!*is_null) return std::unexpected(r.invalid_type("unit"));
    switch (r.peek()) {
        case JsonToken::ObjectEnd:
            r.end_object();
            out = *reason;
            return {};
        case JsonToken::Eof:
            return std::unexpected(r.error(JsonErrorKind::EofWhileParsingObject));
        default:
            return std::unexpected(r.error_at(r.offset() + 1, JsonErrorKind::ExpectedValue));
    }
}

template <class W>
void write_json_value(W& w, ExitReason value) {
    w.string_value(exit_reason_name(value));
}

}  // namespace vyr

template <>
struct vyr::json::RecordTable<vyr::TradeResult> {
    static constexpr std::string_view name = "TradeResult";
    static constexpr auto fields = std::tuple{
        field("entry_time", &TradeResult::entry_time),
        field("exit_time", &TradeResult::exit_time),
        field("entry_price", &TradeResult::entry_price),
        field("exit_price", &TradeResult::exit_price),
        field("side", &TradeResult::side),
        field("pnl", &TradeResult::pnl),
        field("returns", &TradeResult::returns),
        field("exit_reason", &TradeResult::exit_reason),
        field("contract_size", &TradeResult::contract_size),
        field("quantity", &TradeResult::quantity),
        field("commission_amount", &TradeResult::commission_amount),
        field("take_profit", &TradeResult::take_profit),
        field("stop_loss", &TradeResult::stop_loss),
    };
};

template <>
struct vyr::json::RecordTable<vyr::BacktestDrawdownPoint> {
    static constexpr std::string_view name = "DrawdownPoint";
    static constexpr auto fields = std::tuple{
        field("timestamp", &BacktestDrawdownPoint::timestamp),
        field("drawdown", &BacktestDrawdownPoint::drawdown),
    };
};

template <>
struct vyr::json::RecordTable<vyr::DailyReturn> {
    static constexpr std::string_view name = "DailyReturn";
    static constexpr auto fields = std::tuple{
        field("date", &DailyReturn::date),
        field("return_pct", &DailyReturn::return_pct),
    };
};

template <>
struct vyr::json::RecordTable<vyr::BacktestResult> {
    static constexpr std::string_view name = "BacktestResult";
    static constexpr auto fields = std::tuple{
        field("initial_capital", &BacktestResult::initial_capital),
        field("final_capital", &BacktestResult::final_capital),
        field("total_return", &BacktestResult::total_return),
        field("total_trades", &BacktestResult::total_trades),
        field("winning_trades", &BacktestResult::winning_trades),
        field("losing_trades", &BacktestResult::losing_trades),
        field("equity_curve", &BacktestResult::equity_curve),
        field("equity_curve_timestamps", &BacktestResult::equity_curve_timestamps),
        field("trades", &BacktestResult::trades),
        field("metrics", &BacktestResult::metrics),
        field("trade_analysis", &BacktestResult::trade_analysis),
        field("total_commission", &BacktestResult::total_commission),
        field("drawdown_series", &BacktestResult::drawdown_series),
        field("daily_returns", &BacktestResult::daily_returns),
    };
};

namespace vyr {
namespace {

// The records fix their own exponent form, whatever the surrounding document uses.
template <class W, class T>
void write_record(const T& value, W& w) {
    json::ExponentStyleScope scope(w, json::ExponentStyle::Plus);
    write_json_value(w, value);
}

}  // namespace

void write_json_pretty(ExitReason value, json::JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const TradeResult& value, json::JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const BacktestDrawdownPoint& value, json::JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const DailyReturn& value, json::JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const BacktestResult& value, json::JsonPrettyWriter& w) { write_record(value, w); }

void write_json_compact(ExitReason value, json::JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const TradeResult& value, json::JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const BacktestDrawdownPoint& value, json::JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const DailyReturn& value, json::JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const BacktestResult& value, json::JsonCompactWriter& w) { write_record(value, w); }

json::JsonResult<BacktestResult> backtest_result_from_json(std::string_view text) {
    return json::read_json_document<BacktestResult>(text);
}

}  // namespace vyr

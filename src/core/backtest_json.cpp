/*
 * Reads and writes the backtest records as JSON. An exit reason is matched by its name in
 * exit_reason_names, written as a bare string, and read either as that string or as an object with
 * one key whose value is null. Every record writer goes through write_record, which holds the Plus
 * exponent style for the whole value. backtest_result_from_json reads one complete document.
 */
#include "core/backtest_json.hpp"

#include <tuple>

#include "common/json_record.hpp"
#include "core/types_fields.hpp"

namespace vyr {
namespace {

// "`None`, `TakeProfit`, ..., `MinProfitReached`"
[[nodiscard]] const std::string& exit_reason_list() {
    // Built once, on first use, and kept for the life of the program; it lists the accepted names
    // in an unknown-variant error.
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

[[nodiscard]] json::JsonResult<ExitReason> exit_reason_named(json::JsonReader& r, std::string_view name) {
    // A reason's value is the index of its name, so the name at position i becomes ExitReason i.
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
    // End of input and other non-object tokens get different errors; ExpectedValue is reported one
    // past the reader's current offset.
    if (token == JsonToken::Eof) return std::unexpected(r.error(JsonErrorKind::EofWhileParsingValue));
    if (token != JsonToken::Object) return std::unexpected(r.error_at(r.offset() + 1, JsonErrorKind::ExpectedValue));

    if (auto st = r.begin_object(); !st) return st;
    // The object's key must be a string naming the reason, as in {"TakeProfit": null}.
    if (r.peek() != JsonToken::String) return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto reason = exit_reason_named(r, *name);
    if (!reason) return std::unexpected(std::move(reason.error()));
    if (auto st = r.expect_colon(); !st) return st;
    auto is_null = r.try_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    // A unit variant takes only null as its value; any other value is a type error.
    if (!*is_null) return std::unexpected(r.invalid_type("unit"));
    // Only one key is allowed: after the null only the closing brace completes the value, and
    // anything else, such as a comma before a second key, is an ExpectedValue error.
    switch (r.peek()) {
        case JsonToken::ObjectEnd:
            r.end_object();
            // out is written only after the whole object has been read, so a failed read leaves it
            // unchanged.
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
    // The bare name is the form the reader's string branch accepts.
    w.string_value(exit_reason_name(value));
}

}  // namespace vyr

namespace vyr {
namespace {

// The records fix their own exponent form, whatever the surrounding document uses.
template <class W, class T>
void write_record(const T& value, W& w) {
    // Held for the whole write, so every float nested in the record uses the Plus form.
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

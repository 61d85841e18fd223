/*
 * Writes the dashboard records as JSON through the generic record writer, with the plain exponent
 * style set around each record. The whole dashboard is written field by field in the declared
 * order of its field list. Lists go element by element, and a boundary callback runs after each
 * element and after the embedded backtest result. This lets the streaming form flush the buffer
 * between records or stop early. The value forms reuse the same records with sorted keys in a
 * compact writer.
 */
#include "dashboard/dashboard_json.hpp"

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/backtest_json.hpp"

namespace vyr::dashboard {
namespace {

using json::ExponentStyle;
using json::ExponentStyleScope;
using json::JsonCompactWriter;
using json::JsonPrettyWriter;

// Dashboard records write "1e16", whatever the surrounding document uses.
template <class W, class R>
void write_record(const R& value, W& w) {
    ExponentStyleScope scope(w, ExponentStyle::Plain);
    json::write_json_value(w, value);
}

// The list's elements one by one; `boundary` runs after each element and stops the list on false.
template <class W, class T, class Boundary>
[[nodiscard]] bool write_list(const std::vector<T>& values, W& w, Boundary& boundary) {
    // When boundary returns false, the array stays open, nothing more is written, and the caller
    // sees false.
    w.begin_array();
    for (const T& value : values) {
        json::write_json_value(w, value);
        if (!boundary()) return false;
    }
    w.end_array();
    return true;
}

// True only for std::vector instantiations; this is how write_dashboard_field tells a list field
// from a whole value.
template <class T>
inline constexpr bool is_list_v = false;
template <class T>
inline constexpr bool is_list_v<std::vector<T>> = true;

// One field of the dashboard: a list element by element, anything else whole. The
// embedded backtest result, the one large value outside the lists, ends at a boundary.
template <class W, class Field, class Value, class Boundary>
[[nodiscard]] bool write_dashboard_field(W& w, const Field& field, const Value& value, Boundary& boundary) {
    w.plain_key(field.name);
    if constexpr (is_list_v<Value>) {
        return write_list(value, w, boundary);
    } else {
        json::write_json_field(w, field, value);
        // Only the embedded BacktestResult is followed by a boundary; other whole values, such as
        // the metrics, run straight into the next field.
        return !std::is_same_v<Value, BacktestResult> || boundary();
    }
}

// The dashboard's fields in declared order. `boundary` runs between records (after the
// embedded result and after each element of the lists); false stops the writing.
template <class W, class Boundary>
[[nodiscard]] bool write_dashboard(const DashboardResult& value, W& w, Boundary&& boundary) {
    ExponentStyleScope scope(w, ExponentStyle::Plain);
    w.begin_object();
    // The && fold stops at the first field whose boundary returned false, so later fields are
    // never written and the object is left unclosed.
    const bool written = std::apply(
        [&](const auto&... field) { return (write_dashboard_field(w, field, value.*field.member, boundary) && ...); },
        RecordFields<DashboardResult>::fields);
    if (!written) return false;
    w.end_object();
    return true;
}

// Used by the in-memory writers, which have nowhere to flush to.
constexpr auto no_boundary = [] { return true; };

// One flat record with its keys in ascending byte order.
template <class R>
void write_sorted(const R& value, JsonCompactWriter& w) {
    // Unlike write_record, this sets no exponent style itself; its callers set Plain around it.
    json::write_json_record<json::KeyOrder::Sorted>(w, value);
}

template <class R>
void write_sorted_list(std::span<const R> values, JsonCompactWriter& w) {
    // One scope covers the whole array, rather than one per element.
    ExponentStyleScope scope(w, ExponentStyle::Plain);
    w.begin_array();
    for (const R& value : values) write_sorted(value, w);
    w.end_array();
}

}  // namespace

// Routes the embedded result to the backtest result's own writers, which keep their own exponent
// form.
void BacktestResultWriter::operator()(JsonPrettyWriter& w, const BacktestResult& value) const {
    vyr::write_json_pretty(value, w);
}
void BacktestResultWriter::operator()(JsonCompactWriter& w, const BacktestResult& value) const {
    vyr::write_json_compact(value, w);
}

void write_json_pretty(const BarOHLC& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const EquityPoint& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const DrawdownPoint& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const IntrabarPoint& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const MonthlyReturn& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const TradeStatistics& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const PerformanceMetrics& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const ExtendedTradeInfo& value, JsonPrettyWriter& w) { write_record(value, w); }
void write_json_pretty(const DashboardResult& value, JsonPrettyWriter& w) {
    static_cast<void>(write_dashboard(value, w, no_boundary));  // no_boundary never stops it
}

void write_json_compact(const BarOHLC& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const EquityPoint& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const DrawdownPoint& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const IntrabarPoint& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const MonthlyReturn& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const TradeStatistics& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const PerformanceMetrics& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const ExtendedTradeInfo& value, JsonCompactWriter& w) { write_record(value, w); }
void write_json_compact(const DashboardResult& value, JsonCompactWriter& w) {
    static_cast<void>(write_dashboard(value, w, no_boundary));  // no_boundary never stops it
}

void write_value_form(const PerformanceMetrics& value, JsonCompactWriter& w) {
    ExponentStyleScope scope(w, ExponentStyle::Plain);
    write_sorted(value, w);
}
void write_value_form(std::span<const EquityPoint> values, JsonCompactWriter& w) { write_sorted_list(values, w); }
void write_value_form(std::span<const DrawdownPoint> values, JsonCompactWriter& w) { write_sorted_list(values, w); }
void write_value_form(std::span<const MonthlyReturn> values, JsonCompactWriter& w) { write_sorted_list(values, w); }

// Builds the complete text in one string; write_dashboard_json is the form that avoids holding it
// whole.
std::string dashboard_json_text(const DashboardResult& result) {
    std::string out;
    JsonPrettyWriter w(out);
    write_json_pretty(result, w);
    return out;
}

bool write_dashboard_json(const DashboardResult& result, std::string& buffer, std::size_t piece,
                          const TextDrain& drain) {
    JsonPrettyWriter w(buffer);
    // Below piece bytes the boundary just lets writing go on; at or above it, the drain is asked
    // to take the text and is expected to clear the buffer. For example, with piece at 1 MiB and
    // records of 300 KiB, the drain first runs after the fourth record, when the buffer reaches
    // 1200 KiB.
    return write_dashboard(result, w, [&] { return buffer.size() < piece || drain(buffer); });
}

}  // namespace vyr::dashboard

#include "dashboard/dashboard_json.hpp"

#include <utility>
#include <vector>

#include "core/backtest_json.hpp"

namespace vyr::dashboard {
namespace {

using json::ExponentStyle;
using json::ExponentStyleScope;
using json::JsonCompactWriter;
using json::JsonLayout;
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
    w.begin_array();
    for (const T& value : values) {
        json::write_json_value(w, value);
        if (!boundary()) return false;
    }
    w.end_array();
    return true;
}

// `boundary` runs between records (after the embedded result and after each element of the
// lists); false stops the writing.
template <class W, class Boundary>
[[nodiscard]] bool write_dashboard(const DashboardResult& value, W& w, Boundary&& boundary) {
    ExponentStyleScope scope(w, ExponentStyle::Plain);
    w.begin_object();
    w.plain_key("backtest_result");
    if constexpr (W::layout == JsonLayout::Pretty) {
        vyr::write_json_pretty(value.backtest_result, w);
    } else {
        vyr::write_json_compact(value.backtest_result, w);
    }
    if (!boundary()) return false;
    w.plain_key("extended_trades");
    if (!write_list(value.extended_trades, w, boundary)) return false;
    w.plain_key("performance_metrics");
    json::write_json_value(w, value.performance_metrics);
    w.plain_key("equity_curve");
    if (!write_list(value.equity_curve, w, boundary)) return false;
    w.plain_key("drawdown_curve");
    if (!write_list(value.drawdown_curve, w, boundary)) return false;
    w.plain_key("monthly_returns");
    if (!write_list(value.monthly_returns, w, boundary)) return false;
    w.plain_key("trade_statistics");
    json::write_json_value(w, value.trade_statistics);
    w.end_object();
    return true;
}

constexpr auto no_boundary = [] { return true; };

// One flat record with its keys in ascending byte order.
template <class R>
void write_sorted(const R& value, JsonCompactWriter& w) {
    static constexpr auto& fields = json::RecordTable<R>::fields;
    static constexpr auto order = json::record_detail::sorted_order<R>();
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((w.plain_key(std::get<order[I]>(fields).name),
          json::write_json_value(w, value.*(std::get<order[I]>(fields).member))),
         ...);
    }(std::make_index_sequence<order.size()>{});
    w.end_object();
}

template <class R>
void write_sorted_list(std::span<const R> values, JsonCompactWriter& w) {
    ExponentStyleScope scope(w, ExponentStyle::Plain);
    w.begin_array();
    for (const R& value : values) write_sorted(value, w);
    w.end_array();
}

}  // namespace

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

std::string dashboard_json_text(const DashboardResult& result) {
    std::string out;
    JsonPrettyWriter w(out);
    write_json_pretty(result, w);
    return out;
}

bool write_dashboard_json(const DashboardResult& result, std::string& buffer, std::size_t piece,
                          const TextDrain& drain) {
    JsonPrettyWriter w(buffer);
    return write_dashboard(result, w, [&] { return buffer.size() < piece || drain(buffer); });
}

}  // namespace vyr::dashboard

// JSON forms of the dashboard records.
//
// Record forms (pretty and compact): keys are the field names in declaration
// order, every key always present, an absent value or a non-finite float as
// null, floats outside [1e-5, 1e16) as "1e16" / "1.5e-7". The embedded
// BacktestResult keeps its own writer and its "1e+16" exponent form.
//
// Value forms (the metrics and the three point lists): the same values with the
// keys of every object in ascending byte order, written compactly.
//
// The records' field lists (dashboard/records.hpp) let other documents nest these
// records through the generic json::write_json_value (e.g. a list of trades inside
// a response).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "dashboard/records.hpp"

namespace vyr::dashboard {

void write_json_pretty(const BarOHLC& value, json::JsonPrettyWriter& w);
void write_json_pretty(const EquityPoint& value, json::JsonPrettyWriter& w);
void write_json_pretty(const DrawdownPoint& value, json::JsonPrettyWriter& w);
void write_json_pretty(const IntrabarPoint& value, json::JsonPrettyWriter& w);
void write_json_pretty(const MonthlyReturn& value, json::JsonPrettyWriter& w);
void write_json_pretty(const TradeStatistics& value, json::JsonPrettyWriter& w);
void write_json_pretty(const PerformanceMetrics& value, json::JsonPrettyWriter& w);
void write_json_pretty(const ExtendedTradeInfo& value, json::JsonPrettyWriter& w);
void write_json_pretty(const DashboardResult& value, json::JsonPrettyWriter& w);

void write_json_compact(const BarOHLC& value, json::JsonCompactWriter& w);
void write_json_compact(const EquityPoint& value, json::JsonCompactWriter& w);
void write_json_compact(const DrawdownPoint& value, json::JsonCompactWriter& w);
void write_json_compact(const IntrabarPoint& value, json::JsonCompactWriter& w);
void write_json_compact(const MonthlyReturn& value, json::JsonCompactWriter& w);
void write_json_compact(const TradeStatistics& value, json::JsonCompactWriter& w);
void write_json_compact(const PerformanceMetrics& value, json::JsonCompactWriter& w);
void write_json_compact(const ExtendedTradeInfo& value, json::JsonCompactWriter& w);
void write_json_compact(const DashboardResult& value, json::JsonCompactWriter& w);

// Value forms: one object, or an array of objects, with sorted keys.
void write_value_form(const PerformanceMetrics& value, json::JsonCompactWriter& w);
void write_value_form(std::span<const EquityPoint> values, json::JsonCompactWriter& w);
void write_value_form(std::span<const DrawdownPoint> values, json::JsonCompactWriter& w);
void write_value_form(std::span<const MonthlyReturn> values, json::JsonCompactWriter& w);

// The whole dashboard, pretty-printed from depth 0 (the text of dashboard.json).
[[nodiscard]] std::string dashboard_json_text(const DashboardResult& result);

// Takes the text in `buffer` to its destination and empties the buffer; false stops the writing.
using TextDrain = std::function<bool(std::string& buffer)>;

// The same text written into `buffer` and handed to `drain` in pieces: whenever the buffer holds
// at least `piece` bytes between two records (after the embedded backtest result and after each
// element of the four lists). The rest stays in `buffer`. False when `drain` stopped the writing.
[[nodiscard]] bool write_dashboard_json(const DashboardResult& result, std::string& buffer, std::size_t piece,
                          const TextDrain& drain);

}  // namespace vyr::dashboard

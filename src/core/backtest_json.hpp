// JSON form of the backtest records: pretty and compact writers that append one
// value at the writer's current position (so a result can sit at any depth of
// a caller's document), and the reader of a whole BacktestResult text.
// Floats keep the "1e+16" exponent form in every document.
#pragma once

#include <string_view>

#include "common/json_error.hpp"
#include "common/json_writer.hpp"
#include "core/types.hpp"

namespace vyr {

void write_json_pretty(ExitReason value, json::JsonPrettyWriter& w);
void write_json_pretty(const TradeResult& value, json::JsonPrettyWriter& w);
void write_json_pretty(const BacktestDrawdownPoint& value, json::JsonPrettyWriter& w);
void write_json_pretty(const DailyReturn& value, json::JsonPrettyWriter& w);
void write_json_pretty(const BacktestResult& value, json::JsonPrettyWriter& w);

void write_json_compact(ExitReason value, json::JsonCompactWriter& w);
void write_json_compact(const TradeResult& value, json::JsonCompactWriter& w);
void write_json_compact(const BacktestDrawdownPoint& value, json::JsonCompactWriter& w);
void write_json_compact(const DailyReturn& value, json::JsonCompactWriter& w);
void write_json_compact(const BacktestResult& value, json::JsonCompactWriter& w);

// The whole text of one BacktestResult; the error's message() carries the
// reader's text and position.
[[nodiscard]] json::JsonResult<BacktestResult> backtest_result_from_json(std::string_view text);

}  // namespace vyr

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
// The record tables below let other documents nest these records through the
// generic json::write_json_value (e.g. a list of trades inside a response).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <tuple>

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
std::string dashboard_json_text(const DashboardResult& result);

// Takes the text in `buffer` to its destination and empties the buffer; false stops the writing.
using TextDrain = std::function<bool(std::string& buffer)>;

// The same text written into `buffer` and handed to `drain` in pieces: whenever the buffer holds
// at least `piece` bytes between two records (after the embedded backtest result and after each
// element of the four lists). The rest stays in `buffer`. False when `drain` stopped the writing.
bool write_dashboard_json(const DashboardResult& result, std::string& buffer, std::size_t piece,
                          const TextDrain& drain);

}  // namespace vyr::dashboard

template <>
struct vyr::RecordFields<vyr::dashboard::BarOHLC> {
    using R = vyr::dashboard::BarOHLC;
    static constexpr std::string_view name = "BarOHLC";
    static constexpr auto fields = std::tuple{
        field("timestamp", &R::timestamp),
        field("open", &R::open),
        field("high", &R::high),
        field("low", &R::low),
        field("close", &R::close),
        field("volume", &R::volume),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::EquityPoint> {
    using R = vyr::dashboard::EquityPoint;
    static constexpr std::string_view name = "EquityPoint";
    static constexpr auto fields = std::tuple{
        field("timestamp", &R::timestamp),
        field("equity", &R::equity),
        field("returns", &R::returns),
        field("cumulative_returns", &R::cumulative_returns),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::DrawdownPoint> {
    using R = vyr::dashboard::DrawdownPoint;
    static constexpr std::string_view name = "DrawdownPoint";
    static constexpr auto fields = std::tuple{
        field("timestamp", &R::timestamp),
        field("drawdown", &R::drawdown),
        field("drawdown_pct", &R::drawdown_pct),
        field("peak_equity", &R::peak_equity),
        field("current_equity", &R::current_equity),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::IntrabarPoint> {
    using R = vyr::dashboard::IntrabarPoint;
    static constexpr std::string_view name = "IntrabarPoint";
    static constexpr auto fields = std::tuple{
        field("timestamp", &R::timestamp),
        field("price", &R::price),
        field("unrealized_pnl", &R::unrealized_pnl),
        field("price_change_from_entry", &R::price_change_from_entry),
        field("price_change_pct_from_entry", &R::price_change_pct_from_entry),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::MonthlyReturn> {
    using R = vyr::dashboard::MonthlyReturn;
    static constexpr std::string_view name = "MonthlyReturn";
    static constexpr auto fields = std::tuple{
        field("year", &R::year),
        field("month", &R::month),
        field("return_pct", &R::return_pct),
        field("trades_count", &R::trades_count),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::TradeStatistics> {
    using R = vyr::dashboard::TradeStatistics;
    static constexpr std::string_view name = "TradeStatistics";
    static constexpr auto fields = std::tuple{
        field("total_trades", &R::total_trades),
        field("winning_trades", &R::winning_trades),
        field("losing_trades", &R::losing_trades),
        field("win_rate", &R::win_rate),
        field("avg_win", &R::avg_win),
        field("avg_loss", &R::avg_loss),
        field("avg_trade", &R::avg_trade),
        field("largest_win", &R::largest_win),
        field("largest_loss", &R::largest_loss),
        field("max_consecutive_wins", &R::max_consecutive_wins),
        field("max_consecutive_losses", &R::max_consecutive_losses),
        field("avg_trade_duration", &R::avg_trade_duration),
        field("avg_bars_in_trade", &R::avg_bars_in_trade),
        field("expectancy", &R::expectancy),
        field("kelly_criterion", &R::kelly_criterion),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::PerformanceMetrics> {
    using R = vyr::dashboard::PerformanceMetrics;
    static constexpr std::string_view name = "PerformanceMetrics";
    static constexpr auto fields = std::tuple{
        field("total_return", &R::total_return),
        field("total_return_percent", &R::total_return_percent),
        field("annual_return", &R::annual_return),
        field("sharpe_ratio", &R::sharpe_ratio),
        field("sortino_ratio", &R::sortino_ratio),
        field("calmar_ratio", &R::calmar_ratio),
        field("max_drawdown", &R::max_drawdown),
        field("volatility", &R::volatility),
        field("downside_volatility", &R::downside_volatility),
        field("var_95", &R::var_95),
        field("cvar_95", &R::cvar_95),
        field("profit_factor", &R::profit_factor),
        field("recovery_factor", &R::recovery_factor),
        field("ulcer_index", &R::ulcer_index),
        field("information_ratio", &R::information_ratio),
        field("treynor_ratio", &R::treynor_ratio),
        field("tracking_error", &R::tracking_error),
        field("jensen_alpha", &R::jensen_alpha),
        field("modified_sharpe_ratio", &R::modified_sharpe_ratio),
        field("max_drawdown_duration_days", &R::max_drawdown_duration_days),
        field("sterling_ratio", &R::sterling_ratio),
        field("burke_ratio", &R::burke_ratio),
        field("omega_ratio", &R::omega_ratio),
        field("kestner_ratio", &R::kestner_ratio),
        field("total_commission", &R::total_commission),
        field("commission_pct_of_capital", &R::commission_pct_of_capital),
        field("avg_commission_per_trade", &R::avg_commission_per_trade),
        field("commission_impact_on_returns", &R::commission_impact_on_returns),
    };
};

template <>
struct vyr::RecordFields<vyr::dashboard::ExtendedTradeInfo> {
    using R = vyr::dashboard::ExtendedTradeInfo;
    static constexpr std::string_view name = "ExtendedTradeInfo";
    static constexpr auto fields = std::tuple{
        field("trade_id", &R::trade_id),
        field("open_time", &R::open_time),
        field("close_time", &R::close_time),
        field("entry_price", &R::entry_price),
        field("exit_price", &R::exit_price),
        field("side", &R::side),
        field("profit", &R::profit),
        field("returns", &R::returns),
        field("exit_reason", &R::exit_reason),
        field("duration_bars", &R::duration_bars),
        field("price_change", &R::price_change),
        field("price_change_pct", &R::price_change_pct),
        field("contract_size", &R::contract_size),
        field("quantity", &R::quantity),
        field("take_profit", &R::take_profit),
        field("stop_loss", &R::stop_loss),
        field("intrabar_data", &R::intrabar_data),
        field("max_favorable_excursion", &R::max_favorable_excursion),
        field("max_adverse_excursion", &R::max_adverse_excursion),
        field("max_favorable_excursion_signed", &R::max_favorable_excursion_signed),
        field("max_adverse_excursion_signed", &R::max_adverse_excursion_signed),
        field("entry_bar_ohlc", &R::entry_bar_ohlc),
        field("exit_bar_ohlc", &R::exit_bar_ohlc),
    };
};

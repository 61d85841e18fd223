// The dashboard's records: plain values, copied whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_writer.hpp"
#include "common/record_fields.hpp"
#include "core/types.hpp"

namespace vyr::dashboard {

// One bar's timestamp, prices and volume, all zero by default. ExtendedTradeInfo carries up to two
// of these, each optional.
struct BarOHLC {
    std::int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// One point of the equity curve. The self-check expects finite equity and timestamps that are
// sorted and distinct. It also recomputes the total return from the first and last equity: 10000
// then 11500 gives (11500 / 10000 − 1) × 100 = 15.
struct EquityPoint {
    std::int64_t timestamp = 0;
    double equity = 0.0;
    double returns = 0.0;
    double cumulative_returns = 0.0;
};

// One point of the drawdown curve. The self-check expects as many of these as equity points, and
// each drawdown_pct finite and not above 1e-9, so drawdowns are held as zero or negative numbers.
struct DrawdownPoint {
    std::int64_t timestamp = 0;
    double drawdown = 0.0;
    double drawdown_pct = 0.0;
    double peak_equity = 0.0;
    double current_equity = 0.0;
};

// One intrabar sample. A trade's list of these is optional, so a trade without the list is told
// apart from one with an empty list.
struct IntrabarPoint {
    std::int64_t timestamp = 0;
    double price = 0.0;
    double unrealized_pnl = 0.0;
    double price_change_from_entry = 0.0;
    double price_change_pct_from_entry = 0.0;
};

// One return figure keyed by year and month, both 32-bit integers. The self-check does not look at
// these records.
struct MonthlyReturn {
    std::int32_t year = 0;
    std::int32_t month = 0;
    double return_pct = 0.0;
    std::int32_t trades_count = 0;
};

// Counts and averages over the trades: the counts are 32-bit integers and the rest are doubles. No
// relation between the counts, such as winning plus losing equal to total, is checked by the
// self-check.
struct TradeStatistics {
    std::int32_t total_trades = 0;
    std::int32_t winning_trades = 0;
    std::int32_t losing_trades = 0;
    double win_rate = 0.0;
    double avg_win = 0.0;
    double avg_loss = 0.0;
    double avg_trade = 0.0;
    double largest_win = 0.0;
    double largest_loss = 0.0;
    std::int32_t max_consecutive_wins = 0;
    std::int32_t max_consecutive_losses = 0;
    double avg_trade_duration = 0.0;
    double avg_bars_in_trade = 0.0;
    double expectancy = 0.0;
    double kelly_criterion = 0.0;
};

// The run's figures as doubles, all zero by default. The self-check holds them to these rules:
// max_drawdown finite, not negative and at most 1000, read as a percent. volatility,
// downside_volatility, var_95, cvar_95 and total_commission finite and not negative. The ten
// ratios it lists, and commission_pct_of_capital, finite. total_return_percent within 0.5 points
// of the equity curve's own return.
struct PerformanceMetrics {
    double total_return = 0.0;
    double total_return_percent = 0.0;
    double annual_return = 0.0;
    double sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;
    double calmar_ratio = 0.0;
    double max_drawdown = 0.0;
    double volatility = 0.0;
    double downside_volatility = 0.0;
    double var_95 = 0.0;
    double cvar_95 = 0.0;
    double profit_factor = 0.0;
    double recovery_factor = 0.0;
    double ulcer_index = 0.0;
    double information_ratio = 0.0;
    double treynor_ratio = 0.0;
    double tracking_error = 0.0;
    double jensen_alpha = 0.0;
    double modified_sharpe_ratio = 0.0;
    double max_drawdown_duration_days = 0.0;
    double sterling_ratio = 0.0;
    double burke_ratio = 0.0;
    double omega_ratio = 0.0;
    double kestner_ratio = 0.0;
    double total_commission = 0.0;
    double commission_pct_of_capital = 0.0;
    double avg_commission_per_trade = 0.0;
    double commission_impact_on_returns = 0.0;
};

// Per-trade prices, result and excursions. side and exit_reason are free text with no checked set
// of values. take_profit, stop_loss, intrabar_data and the two bar snapshots are optional and stay
// empty unless set.
struct ExtendedTradeInfo {
    std::int32_t trade_id = 0;
    std::int64_t open_time = 0;
    std::int64_t close_time = 0;
    double entry_price = 0.0;
    double exit_price = 0.0;
    std::string side;
    double profit = 0.0;
    double returns = 0.0;
    std::string exit_reason;
    std::int64_t duration_bars = 0;
    double price_change = 0.0;
    double price_change_pct = 0.0;
    double contract_size = 0.0;
    double quantity = 0.0;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;
    std::optional<std::vector<IntrabarPoint>> intrabar_data;
    double max_favorable_excursion = 0.0;
    double max_adverse_excursion = 0.0;
    double max_favorable_excursion_signed = 0.0;
    double max_adverse_excursion_signed = 0.0;
    std::optional<BarOHLC> entry_bar_ohlc;
    std::optional<BarOHLC> exit_bar_ohlc;
};

// The backtest result beside the trades, metrics, curves and statistics built for the dashboard.
// It is a plain value, so a copy duplicates every list, and the self-check only reads it through a
// const reference.
struct DashboardResult {
    BacktestResult backtest_result;
    std::vector<ExtendedTradeInfo> extended_trades;
    PerformanceMetrics performance_metrics;
    std::vector<EquityPoint> equity_curve;
    std::vector<DrawdownPoint> drawdown_curve;
    std::vector<MonthlyReturn> monthly_returns;
    TradeStatistics trade_statistics;
};

// The embedded backtest result is written by its own writers (core/backtest_json.hpp),
// which keep its "1e+16" number form inside the dashboard's documents.
struct BacktestResultWriter {
    // Pretty form of the embedded backtest result. There is one overload per writer kind, so the
    // same functor serves both pretty and compact documents.
    void operator()(json::JsonPrettyWriter& w, const BacktestResult& value) const;
    void operator()(json::JsonCompactWriter& w, const BacktestResult& value) const;
};

// Deep copies: every text, list and nested record is duplicated, and the
// backtest result's maps keep their iteration order.
[[nodiscard]] inline DashboardResult clone_dashboard_result(const DashboardResult& result) { return result; }
// Both clones are plain copies through the implicit copy constructor, so a member added to either
// struct is copied with no change here.
[[nodiscard]] inline ExtendedTradeInfo clone_extended_trade_info(const ExtendedTradeInfo& trade) { return trade; }

}  // namespace vyr::dashboard

// Field lists: the JSON keys and the Python attributes, in order.
template <>
struct vyr::RecordFields<vyr::dashboard::BarOHLC> {
    using R = vyr::dashboard::BarOHLC;
    // The record's name, spelled the same as the struct it describes.
    static constexpr std::string_view name = "BarOHLC";
    // Each entry pairs a key with a member pointer. Reordering the entries reorders the keys and
    // attributes, and a member missing from the tuple has neither a key nor an attribute.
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
    // Keys match the member spellings only by convention: renaming a member leaves its key here
    // unchanged.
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
    // Five keys in declaration order; drawdown_pct is the one the self-check bounds.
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
    // ExtendedTradeInfo::intrabar_data holds a list of these, so these five keys repeat once per
    // sample of a trade.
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
    // year and month are listed as two integers, not as one date value.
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
    // Fifteen entries, one per member, in the struct's own order.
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
    // Twenty-eight entries, one per member in declaration order; a member added to the struct gets
    // a key only once it is listed here as well.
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
    // All twenty-three members appear here: the optional ones, the sample list and the bar
    // snapshots sit in the same list as the plain members.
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

template <>
struct vyr::RecordFields<vyr::dashboard::DashboardResult> {
    using R = vyr::dashboard::DashboardResult;
    static constexpr std::string_view name = "DashboardResult";
    // Only backtest_result carries a third argument: BacktestResultWriter takes over that member
    // so the embedded result keeps the number form its own writers give it.
    static constexpr auto fields = std::tuple{
        field("backtest_result", &R::backtest_result, vyr::dashboard::BacktestResultWriter{}),
        field("extended_trades", &R::extended_trades),
        field("performance_metrics", &R::performance_metrics),
        field("equity_curve", &R::equity_curve),
        field("drawdown_curve", &R::drawdown_curve),
        field("monthly_returns", &R::monthly_returns),
        field("trade_statistics", &R::trade_statistics),
    };
};

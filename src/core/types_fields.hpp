// Field lists of the trading records: their JSON keys and Python attributes, in order.
#pragma once

#include <string_view>
#include <tuple>

#include "common/record_fields.hpp"
#include "core/types.hpp"

template <>
struct vyr::RecordFields<vyr::Bar> {
    static constexpr std::string_view name = "Bar";
    static constexpr auto fields = std::tuple{
        field("timestamp", &Bar::timestamp),
        field("open", &Bar::open),
        field("high", &Bar::high),
        field("low", &Bar::low),
        field("close", &Bar::close),
        field("volume", &Bar::volume),
    };
};

template <>
struct vyr::RecordFields<vyr::EnhancedSignal> {
    static constexpr std::string_view name = "EnhancedSignal";
    static constexpr auto fields = std::tuple{
        field("signal", &EnhancedSignal::signal),
        field("take_profit", &EnhancedSignal::take_profit),
        field("stop_loss", &EnhancedSignal::stop_loss),
    };
};

template <>
struct vyr::RecordFields<vyr::TradeResult> {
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
struct vyr::RecordFields<vyr::BacktestDrawdownPoint> {
    static constexpr std::string_view name = "DrawdownPoint";
    static constexpr auto fields = std::tuple{
        field("timestamp", &BacktestDrawdownPoint::timestamp),
        field("drawdown", &BacktestDrawdownPoint::drawdown),
    };
};

template <>
struct vyr::RecordFields<vyr::DailyReturn> {
    static constexpr std::string_view name = "DailyReturn";
    static constexpr auto fields = std::tuple{
        field("date", &DailyReturn::date),
        field("return_pct", &DailyReturn::return_pct),
    };
};

template <>
struct vyr::RecordFields<vyr::BacktestResult> {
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

template <>
struct vyr::RecordFields<vyr::StrategyResult> {
    static constexpr std::string_view name = "StrategyResult";
    static constexpr auto fields = std::tuple{
        field("name", &StrategyResult::name),
        field("result", &StrategyResult::result),
    };
};

template <>
struct vyr::RecordFields<vyr::MultiStrategyResult> {
    static constexpr std::string_view name = "MultiStrategyResult";
    static constexpr auto fields = std::tuple{
        field("strategies", &MultiStrategyResult::strategies),
        field("portfolio_result", &MultiStrategyResult::portfolio_result),
    };
};

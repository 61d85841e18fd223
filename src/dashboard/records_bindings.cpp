#include "dashboard/records_bindings.hpp"

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"

namespace vyr::py {

using namespace vyr::dashboard;

const ClassDescription& PyClass<BarOHLC>::description() {
    using R = BarOHLC;
    static const ClassDescription description{
        .name = "BarOHLC",
        .doc = "OHLC данные для бара",
        .attributes = {read_only<&R::timestamp>("timestamp"), read_only<&R::open>("open"),
                       read_only<&R::high>("high"), read_only<&R::low>("low"), read_only<&R::close>("close"),
                       read_only<&R::volume>("volume")},
    };
    return description;
}

const ClassDescription& PyClass<EquityPoint>::description() {
    using R = EquityPoint;
    static const ClassDescription description{
        .name = "EquityPoint",
        .doc = "Точка кривой эквити",
        .attributes = {read_only<&R::timestamp>("timestamp"), read_only<&R::equity>("equity"),
                       read_only<&R::returns>("returns"), read_only<&R::cumulative_returns>("cumulative_returns")},
    };
    return description;
}

const ClassDescription& PyClass<DrawdownPoint>::description() {
    using R = DrawdownPoint;
    static const ClassDescription description{
        .name = "DrawdownPoint",
        .doc = "Точка кривой просадки",
        .attributes = {read_only<&R::timestamp>("timestamp"), read_only<&R::drawdown>("drawdown"),
                       read_only<&R::drawdown_pct>("drawdown_pct"), read_only<&R::peak_equity>("peak_equity"),
                       read_only<&R::current_equity>("current_equity")},
    };
    return description;
}

const ClassDescription& PyClass<IntrabarPoint>::description() {
    using R = IntrabarPoint;
    static const ClassDescription description{
        .name = "IntrabarPoint",
        .doc = "Интрабар точка данных",
        .attributes = {read_only<&R::timestamp>("timestamp"), read_only<&R::price>("price"),
                       read_only<&R::unrealized_pnl>("unrealized_pnl"),
                       read_only<&R::price_change_from_entry>("price_change_from_entry"),
                       read_only<&R::price_change_pct_from_entry>("price_change_pct_from_entry")},
    };
    return description;
}

const ClassDescription& PyClass<MonthlyReturn>::description() {
    using R = MonthlyReturn;
    static const ClassDescription description{
        .name = "MonthlyReturn",
        .doc = "Месячная доходность",
        .attributes = {read_only<&R::year>("year"), read_only<&R::month>("month"),
                       read_only<&R::return_pct>("return_pct"), read_only<&R::trades_count>("trades_count")},
    };
    return description;
}

const ClassDescription& PyClass<TradeStatistics>::description() {
    using R = TradeStatistics;
    static const ClassDescription description{
        .name = "TradeStatistics",
        .doc = "Статистика торгов",
        .attributes =
            {
                read_only<&R::total_trades>("total_trades"),
                read_only<&R::winning_trades>("winning_trades"),
                read_only<&R::losing_trades>("losing_trades"),
                read_only<&R::win_rate>("win_rate"),
                read_only<&R::avg_win>("avg_win"),
                read_only<&R::avg_loss>("avg_loss"),
                read_only<&R::avg_trade>("avg_trade"),
                read_only<&R::largest_win>("largest_win"),
                read_only<&R::largest_loss>("largest_loss"),
                read_only<&R::max_consecutive_wins>("max_consecutive_wins"),
                read_only<&R::max_consecutive_losses>("max_consecutive_losses"),
                read_only<&R::avg_trade_duration>("avg_trade_duration"),
                read_only<&R::avg_bars_in_trade>("avg_bars_in_trade"),
                read_only<&R::expectancy>("expectancy"),
                read_only<&R::kelly_criterion>("kelly_criterion"),
            },
    };
    return description;
}

const ClassDescription& PyClass<PerformanceMetrics>::description() {
    using R = PerformanceMetrics;
    static const ClassDescription description{
        .name = "PerformanceMetrics",
        .doc = "Метрики производительности",
        .attributes =
            {
                read_only<&R::total_return>("total_return"),
                read_only<&R::total_return_percent>("total_return_percent"),
                read_only<&R::annual_return>("annual_return"),
                read_only<&R::sharpe_ratio>("sharpe_ratio"),
                read_only<&R::sortino_ratio>("sortino_ratio"),
                read_only<&R::calmar_ratio>("calmar_ratio"),
                read_only<&R::max_drawdown>("max_drawdown"),
                read_only<&R::volatility>("volatility"),
                read_only<&R::downside_volatility>("downside_volatility"),
                read_only<&R::var_95>("var_95"),
                read_only<&R::cvar_95>("cvar_95"),
                read_only<&R::profit_factor>("profit_factor"),
                read_only<&R::recovery_factor>("recovery_factor"),
                read_only<&R::ulcer_index>("ulcer_index"),
                read_only<&R::information_ratio>("information_ratio"),
                read_only<&R::treynor_ratio>("treynor_ratio"),
                read_only<&R::tracking_error>("tracking_error"),
                read_only<&R::jensen_alpha>("jensen_alpha"),
                read_only<&R::modified_sharpe_ratio>("modified_sharpe_ratio"),
                read_only<&R::max_drawdown_duration_days>("max_drawdown_duration_days"),
                read_only<&R::sterling_ratio>("sterling_ratio"),
                read_only<&R::burke_ratio>("burke_ratio"),
                read_only<&R::omega_ratio>("omega_ratio"),
                read_only<&R::kestner_ratio>("kestner_ratio"),
                read_only<&R::total_commission>("total_commission"),
                read_only<&R::commission_pct_of_capital>("commission_pct_of_capital"),
                read_only<&R::avg_commission_per_trade>("avg_commission_per_trade"),
                read_only<&R::commission_impact_on_returns>("commission_impact_on_returns"),
            },
    };
    return description;
}

const ClassDescription& PyClass<ExtendedTradeInfo>::description() {
    using R = ExtendedTradeInfo;
    static const ClassDescription description{
        .name = "ExtendedTradeInfo",
        .doc = "Расширенная информация о торговле с интрабар данными",
        .attributes =
            {
                read_only<&R::trade_id>("trade_id"),
                read_only<&R::open_time>("open_time"),
                read_only<&R::close_time>("close_time"),
                read_only<&R::entry_price>("entry_price"),
                read_only<&R::exit_price>("exit_price"),
                read_only<&R::side>("side"),
                read_only<&R::profit>("profit"),
                read_only<&R::returns>("returns"),
                read_only<&R::exit_reason>("exit_reason"),
                read_only<&R::duration_bars>("duration_bars"),
                read_only<&R::price_change>("price_change"),
                read_only<&R::price_change_pct>("price_change_pct"),
                read_only<&R::contract_size>("contract_size"),
                read_only<&R::quantity>("quantity"),
                read_only<&R::take_profit>("take_profit"),
                read_only<&R::stop_loss>("stop_loss"),
                read_only<&R::intrabar_data>("intrabar_data"),
                read_only<&R::max_favorable_excursion>("max_favorable_excursion"),
                read_only<&R::max_adverse_excursion>("max_adverse_excursion"),
                read_only<&R::max_favorable_excursion_signed>("max_favorable_excursion_signed"),
                read_only<&R::max_adverse_excursion_signed>("max_adverse_excursion_signed"),
                read_only<&R::entry_bar_ohlc>("entry_bar_ohlc"),
                read_only<&R::exit_bar_ohlc>("exit_bar_ohlc"),
            },
    };
    return description;
}

const ClassDescription& PyClass<DashboardResult>::description() {
    using R = DashboardResult;
    static const ClassDescription description{
        .name = "DashboardResult",
        .doc = "Дашборд результаты",
        .attributes =
            {
                read_only<&R::backtest_result>("backtest_result"),
                read_only<&R::extended_trades>("extended_trades"),
                read_only<&R::performance_metrics>("performance_metrics"),
                read_only<&R::equity_curve>("equity_curve"),
                read_only<&R::drawdown_curve>("drawdown_curve"),
                read_only<&R::monthly_returns>("monthly_returns"),
                read_only<&R::trade_statistics>("trade_statistics"),
            },
    };
    return description;
}

}  // namespace vyr::py

#include "core/types_bindings.hpp"

#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"

namespace vyr::py {
namespace {

PyObject* signal_simple_signal(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters("EnhancedSignal.simple_signal()", "(signal)");
        EnhancedSignal signal;
        if (!parameters.parse(args, kwargs, signal.signal)) {
            return nullptr;
        }
        return to_python(std::move(signal));
    });
}

std::int32_t trade_direction(const TradeResult& trade) { return trade.direction(); }
double trade_profit(const TradeResult& trade) { return trade.pnl; }
double trade_commission(const TradeResult& trade) { return trade.commission_amount; }

}  // namespace

const ClassDescription& PyClass<Bar>::description() {
    static const ClassDescription description{
        .name = "Bar",
        .signature = "(timestamp, open, high, low, close, volume)",
        .constructor = field_constructor<Bar, &Bar::timestamp, &Bar::open, &Bar::high, &Bar::low, &Bar::close,
                                         &Bar::volume>,
        .attributes = {read_write<&Bar::timestamp>("timestamp"), read_write<&Bar::open>("open"),
                       read_write<&Bar::high>("high"), read_write<&Bar::low>("low"),
                       read_write<&Bar::close>("close"), read_write<&Bar::volume>("volume")},
    };
    return description;
}

const ClassDescription& PyClass<EnhancedSignal>::description() {
    static const ClassDescription description{
        .name = "EnhancedSignal",
        .doc = "Расширенный торговый сигнал с уровнями TP/SL",
        .signature = "(signal, take_profit=None, stop_loss=None)",
        .constructor = field_constructor<EnhancedSignal, &EnhancedSignal::signal, &EnhancedSignal::take_profit,
                                         &EnhancedSignal::stop_loss>,
        .attributes = {read_write<&EnhancedSignal::signal>("signal"),
                       read_write<&EnhancedSignal::take_profit>("take_profit"),
                       read_write<&EnhancedSignal::stop_loss>("stop_loss")},
        .methods = {{"simple_signal", as_method(signal_simple_signal), with_arguments | METH_STATIC, "(signal)",
                     "Создает простой сигнал без TP/SL (для обратной совместимости)"},
                    {"has_tp_sl", no_argument_method<&EnhancedSignal::has_tp_sl>, METH_NOARGS, "($self)",
                     "Проверяет, есть ли TP/SL уровни"}},
    };
    return description;
}

const ClassDescription& PyClass<ExitReason>::description() {
    static const ClassDescription description{
        .name = "ExitReason",
        .members = enum_members<ExitReason>(),
        .make_member = enum_member<ExitReason>,
        .repr = enum_repr<ExitReason>,
        .to_int = enum_int<ExitReason>,
        .compare = enum_compare<ExitReason>,
    };
    return description;
}

const ClassDescription& PyClass<TradeResult>::description() {
    using T = TradeResult;
    static const ClassDescription description{
        .name = "TradeResult",
        .signature = "(entry_time, exit_time, entry_price, exit_price, side, pnl, returns, exit_reason, "
                     "contract_size, quantity, commission_amount, take_profit=None, stop_loss=None)",
        .constructor = field_constructor<T, &T::entry_time, &T::exit_time, &T::entry_price, &T::exit_price, &T::side,
                                         &T::pnl, &T::returns, &T::exit_reason, &T::contract_size, &T::quantity,
                                         &T::commission_amount, &T::take_profit, &T::stop_loss>,
        .attributes =
            {
                read_only<&T::entry_time>("entry_time"),
                read_only<&T::exit_time>("exit_time"),
                read_only<&T::entry_price>("entry_price"),
                read_only<&T::exit_price>("exit_price"),
                read_only<&T::side>("side"),
                read_only<&T::pnl>("pnl"),
                read_only<&T::returns>("returns"),
                read_only<&T::exit_reason>("exit_reason"),
                read_only<&T::contract_size>("contract_size"),
                read_only<&T::quantity>("quantity"),
                read_only<&T::commission_amount>("commission_amount"),
                read_only<&T::take_profit>("take_profit"),
                read_only<&T::stop_loss>("stop_loss"),
                computed<T, trade_direction>(
                    "direction", "Поле для совместимости с тестами (возвращает направление как 32-битное целое)"),
                computed<T, trade_profit>("profit", "Поле для совместимости с тестами (возвращает pnl как profit)"),
                computed<T, trade_commission>("commission",
                                              "Поле для совместимости с тестами (возвращает сохраненную комиссию)"),
            },
    };
    return description;
}

const ClassDescription& PyClass<Position>::description() {
    static const ClassDescription description{
        .name = "Position",
        .signature = "()",
        .constructor = field_constructor<Position>,
        .methods = {{"is_open", no_argument_method<&Position::is_open>, METH_NOARGS, "($self)", ""}},
    };
    return description;
}

const ClassDescription& PyClass<DailyReturn>::description() {
    static const ClassDescription description{
        .name = "DailyReturn",
        .attributes = {read_only<&DailyReturn::date>("date"), read_only<&DailyReturn::return_pct>("return_pct")},
    };
    return description;
}

const ClassDescription& PyClass<BacktestDrawdownPoint>::description() {
    static const ClassDescription description{
        .name = "DrawdownPoint",
        .attributes = {read_only<&BacktestDrawdownPoint::timestamp>("timestamp"),
                       read_only<&BacktestDrawdownPoint::drawdown>("drawdown")},
    };
    return description;
}

const ClassDescription& PyClass<BacktestResult>::description() {
    using R = BacktestResult;
    static const ClassDescription description{
        .name = "BacktestResult",
        .attributes =
            {
                read_only<&R::initial_capital>("initial_capital"),
                read_only<&R::final_capital>("final_capital"),
                read_only<&R::total_return>("total_return"),
                read_only<&R::total_trades>("total_trades"),
                read_only<&R::winning_trades>("winning_trades"),
                read_only<&R::losing_trades>("losing_trades"),
                read_only<&R::equity_curve>("equity_curve"),
                read_only<&R::equity_curve_timestamps>("equity_curve_timestamps"),
                read_only<&R::trades>("trades"),
                read_only<&R::metrics>("metrics"),
                read_only<&R::trade_analysis>("trade_analysis"),
                read_only<&R::total_commission>("total_commission"),
                read_only<&R::drawdown_series>("drawdown_series"),
                read_only<&R::daily_returns>("daily_returns"),
            },
    };
    return description;
}

const ClassDescription& PyClass<StrategyResult>::description() {
    static const ClassDescription description{
        .name = "StrategyResult",
        .attributes = {read_only<&StrategyResult::name>("name"), read_only<&StrategyResult::result>("result")},
    };
    return description;
}

const ClassDescription& PyClass<MultiStrategyResult>::description() {
    static const ClassDescription description{
        .name = "MultiStrategyResult",
        .attributes = {read_only<&MultiStrategyResult::strategies>("strategies"),
                       read_only<&MultiStrategyResult::portfolio_result>("portfolio_result")},
    };
    return description;
}

}  // namespace vyr::py

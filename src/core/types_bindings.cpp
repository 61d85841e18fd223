#include "core/types_bindings.hpp"

#include "core/types_fields.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"
#include "python/record_class.hpp"

namespace vyr::py {
namespace {

[[nodiscard]] EnhancedSignal simple_signal(std::int32_t signal) {
    EnhancedSignal result;
    result.signal = signal;
    return result;
}

[[nodiscard]] std::int32_t trade_direction(const TradeResult& trade) { return trade.direction(); }
[[nodiscard]] double trade_profit(const TradeResult& trade) { return trade.pnl; }
[[nodiscard]] double trade_commission(const TradeResult& trade) { return trade.commission_amount; }

}  // namespace

const ClassDescription& PyClass<Bar>::description() {
    static const ClassDescription description{
        .name = record_name<Bar>,
        .signature = field_signature<Bar>,
        .constructor = record_constructor<Bar>,
        .attributes = record_attributes<Bar>({.writable = true}),
    };
    return description;
}

const ClassDescription& PyClass<EnhancedSignal>::description() {
    static const ClassDescription description{
        .name = record_name<EnhancedSignal>,
        .doc = "Расширенный торговый сигнал с уровнями TP/SL",
        .signature = field_signature<EnhancedSignal>,
        .constructor = record_constructor<EnhancedSignal>,
        .attributes = record_attributes<EnhancedSignal>({.writable = true}),
        .methods = {static_method<EnhancedSignal, simple_signal>(
                        {"simple_signal", "(signal)", "Создает простой сигнал без TP/SL (для обратной совместимости)"}),
                    method<&EnhancedSignal::has_tp_sl>({"has_tp_sl", "($self)", "Проверяет, есть ли TP/SL уровни"})},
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
        .name = record_name<TradeResult>,
        .signature = field_signature<T>,
        .constructor = record_constructor<T>,
        .attributes = record_attributes<T>({
            .extra = {computed<T, trade_direction>(
                          "direction", "Поле для совместимости с тестами (возвращает направление как 32-битное целое)"),
                      computed<T, trade_profit>("profit", "Поле для совместимости с тестами (возвращает pnl как profit)"),
                      computed<T, trade_commission>(
                          "commission", "Поле для совместимости с тестами (возвращает сохраненную комиссию)")},
        }),
    };
    return description;
}

const ClassDescription& PyClass<Position>::description() {
    static const ClassDescription description{
        .name = "Position",
        .signature = "()",
        .constructor = value_constructor<Position>,
        .methods = {method<&Position::is_open>({"is_open", "($self)", ""})},
    };
    return description;
}

const ClassDescription& PyClass<DailyReturn>::description() {
    static const ClassDescription description{
        .name = record_name<DailyReturn>,
        .attributes = record_attributes<DailyReturn>(),
    };
    return description;
}

const ClassDescription& PyClass<BacktestDrawdownPoint>::description() {
    static const ClassDescription description{
        .name = record_name<BacktestDrawdownPoint>,
        .attributes = record_attributes<BacktestDrawdownPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<BacktestResult>::description() {
    static const ClassDescription description{
        .name = record_name<BacktestResult>,
        .attributes = record_attributes<BacktestResult>(),
    };
    return description;
}

const ClassDescription& PyClass<StrategyResult>::description() {
    static const ClassDescription description{
        .name = record_name<StrategyResult>,
        .attributes = record_attributes<StrategyResult>(),
    };
    return description;
}

const ClassDescription& PyClass<MultiStrategyResult>::description() {
    static const ClassDescription description{
        .name = record_name<MultiStrategyResult>,
        .attributes = record_attributes<MultiStrategyResult>(),
    };
    return description;
}

}  // namespace vyr::py

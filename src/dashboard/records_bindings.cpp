#include "dashboard/records_bindings.hpp"

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"

namespace vyr::py {

using namespace vyr::dashboard;

const ClassDescription& PyClass<BarOHLC>::description() {
    static const ClassDescription description{
        .name = "BarOHLC",
        .doc = "OHLC данные для бара",
        .attributes = record_attributes<BarOHLC>(),
    };
    return description;
}

const ClassDescription& PyClass<EquityPoint>::description() {
    static const ClassDescription description{
        .name = "EquityPoint",
        .doc = "Точка кривой эквити",
        .attributes = record_attributes<EquityPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<DrawdownPoint>::description() {
    static const ClassDescription description{
        .name = "DrawdownPoint",
        .doc = "Точка кривой просадки",
        .attributes = record_attributes<DrawdownPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<IntrabarPoint>::description() {
    static const ClassDescription description{
        .name = "IntrabarPoint",
        .doc = "Интрабар точка данных",
        .attributes = record_attributes<IntrabarPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<MonthlyReturn>::description() {
    static const ClassDescription description{
        .name = "MonthlyReturn",
        .doc = "Месячная доходность",
        .attributes = record_attributes<MonthlyReturn>(),
    };
    return description;
}

const ClassDescription& PyClass<TradeStatistics>::description() {
    static const ClassDescription description{
        .name = "TradeStatistics",
        .doc = "Статистика торгов",
        .attributes = record_attributes<TradeStatistics>(),
    };
    return description;
}

const ClassDescription& PyClass<PerformanceMetrics>::description() {
    static const ClassDescription description{
        .name = "PerformanceMetrics",
        .doc = "Метрики производительности",
        .attributes = record_attributes<PerformanceMetrics>(),
    };
    return description;
}

const ClassDescription& PyClass<ExtendedTradeInfo>::description() {
    static const ClassDescription description{
        .name = "ExtendedTradeInfo",
        .doc = "Расширенная информация о торговле с интрабар данными",
        .attributes = record_attributes<ExtendedTradeInfo>(),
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

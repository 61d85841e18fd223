/*
 * Gives each dashboard record type its Python class description. Each description() builds one
 * ClassDescription on its first call, from the record's name, a fixed doc text and the attributes
 * record_attributes yields for the same type. Every later call returns that same object. The nine
 * functions differ only in the type and the doc text.
 */
#include "dashboard/records_bindings.hpp"

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"
#include "python/record_class.hpp"

namespace vyr::py {

using namespace vyr::dashboard;

const ClassDescription& PyClass<BarOHLC>::description() {
    // A function-local static: C++ initializes it once, even when first calls run at the same
    // time, and the returned reference stays valid until the program ends.
    static const ClassDescription description{
        .name = record_name<BarOHLC>,
        .doc = "OHLC данные для бара",
        .attributes = record_attributes<BarOHLC>(),
    };
    return description;
}

const ClassDescription& PyClass<EquityPoint>::description() {
    static const ClassDescription description{
        .name = record_name<EquityPoint>,
        .doc = "Точка кривой эквити",
        .attributes = record_attributes<EquityPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<DrawdownPoint>::description() {
    static const ClassDescription description{
        .name = record_name<DrawdownPoint>,
        .doc = "Точка кривой просадки",
        .attributes = record_attributes<DrawdownPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<IntrabarPoint>::description() {
    static const ClassDescription description{
        .name = record_name<IntrabarPoint>,
        .doc = "Интрабар точка данных",
        .attributes = record_attributes<IntrabarPoint>(),
    };
    return description;
}

const ClassDescription& PyClass<MonthlyReturn>::description() {
    static const ClassDescription description{
        .name = record_name<MonthlyReturn>,
        .doc = "Месячная доходность",
        .attributes = record_attributes<MonthlyReturn>(),
    };
    return description;
}

const ClassDescription& PyClass<TradeStatistics>::description() {
    static const ClassDescription description{
        .name = record_name<TradeStatistics>,
        .doc = "Статистика торгов",
        .attributes = record_attributes<TradeStatistics>(),
    };
    return description;
}

const ClassDescription& PyClass<PerformanceMetrics>::description() {
    static const ClassDescription description{
        .name = record_name<PerformanceMetrics>,
        .doc = "Метрики производительности",
        .attributes = record_attributes<PerformanceMetrics>(),
    };
    return description;
}

const ClassDescription& PyClass<ExtendedTradeInfo>::description() {
    static const ClassDescription description{
        .name = record_name<ExtendedTradeInfo>,
        .doc = "Расширенная информация о торговле с интрабар данными",
        .attributes = record_attributes<ExtendedTradeInfo>(),
    };
    return description;
}

const ClassDescription& PyClass<DashboardResult>::description() {
    static const ClassDescription description{
        .name = record_name<DashboardResult>,
        .doc = "Дашборд результаты",
        .attributes = record_attributes<DashboardResult>(),
    };
    return description;
}

}  // namespace vyr::py

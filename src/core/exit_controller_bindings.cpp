/*
 * Describes the Python classes for ExitRules, ExitController and ExitStatistics. Each
 * description() builds its ClassDescription once, in a function-local static, and returns a
 * reference to it. ExitRules gets a field-by-field constructor that fills absent night hours,
 * writable documented attributes and two static factories. ExitController is built from one
 * ExitRules value and exposes empty, get_rules and update_rules. ExitStatistics is built without
 * arguments and exposes its counters and record_exit.
 */
#include "core/exit_controller_bindings.hpp"

#include <array>

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"
#include "python/record_class.hpp"

namespace vyr::py {
namespace {

// One doc per ExitRules field, in the order RecordFields lists them; the 8 in the type counts
// these entries, so a new field needs both.
constexpr std::array<Doc, 8> exit_rules_attribute_docs{{
    {.name = "hold_bars", .doc = "Максимальное количество баров для удержания позиции"},
    {.name = "exit_at_night", .doc = "Выход из позиций в ночные часы (по UTC)"},
    {.name = "max_hold_minutes", .doc = "Максимальное время удержания позиции в минутах"},
    {.name = "night_start_hour", .doc = "Время начала ночного периода (часы UTC)"},
    {.name = "night_end_hour", .doc = "Время окончания ночного периода (часы UTC)"},
    {.name = "max_drawdown_percent", .doc = "Максимальная просадка в процентах для принудительного закрытия"},
    {.name = "min_profit_percent", .doc = "Минимальная прибыль для принудительного закрытия (в процентах)"},
    {.name = "custom_rules", .doc = "Дополнительные пользовательские правила"},
}};

// Hours given as None are stored as the default night window.
void settle_night_window(ExitRules& rules) {
    // Run by the constructor after the fields are set, so night_start_hour=None given from Python
    // reads back as 22, not None.
    rules.night_start_hour = rules.night_start_hour.value_or(default_night_start_hour);
    rules.night_end_hour = rules.night_end_hour.value_or(default_night_end_hour);
}

}  // namespace

const ClassDescription& PyClass<ExitRules>::description() {
    // Initialized on the first call only, thread-safely under C++11 rules; every later call
    // returns this same object, so the reference stays valid for the program's life.
    static const ClassDescription description{
        .name = record_name<ExitRules>,
        .doc = "Правила выхода из позиций",
        .signature = field_signature<ExitRules>,
        .constructor = record_constructor<ExitRules, settle_night_window>,
        .attributes = record_attributes<ExitRules>({.writable = true, .docs = exit_rules_attribute_docs}),
        .methods = {static_method<ExitRules, ExitRules::hold_bars_only>(
                        {"hold_bars_only", "(bars)", "Создает правила только с hold_bars для совместимости"}),
                    static_method<ExitRules, ExitRules::day_trading_rules>(
                        {"day_trading_rules", "(hold_bars, max_hold_minutes)",
                         "Создает стандартные правила для дневной торговли"})},
    };
    return description;
}

const ClassDescription& PyClass<ExitController>::description() {
    // The value constructor takes one ExitRules, so a new controller starts with bars_held and
    // entry_time at 0.
    static const ClassDescription description{
        .name = "ExitController",
        .doc = "Контроллер выхода из позиций",
        .signature = "(rules)",
        .constructor = value_constructor<ExitController, ExitRules>,
        .methods = {static_method<ExitController, ExitController::empty>(
                        {"empty", "()", "Создает пустой контроллер без правил"}),
                    method<&ExitController::get_rules>({"get_rules", "($self)", "Получает текущие правила выхода"}),
                    method<&ExitController::update_rules>(
                        {"update_rules", "($self, rules)", "Обновляет правила выхода"})},
    };
    return description;
}

const ClassDescription& PyClass<ExitStatistics>::description() {
    static const ClassDescription description{
        .name = record_name<ExitStatistics>,
        .doc = "Статистика выходов для анализа",
        .signature = "()",
        .constructor = record_constructor<ExitStatistics>,
        .attributes = record_attributes<ExitStatistics>(),
        .methods = {method<&ExitStatistics::record_exit>({"record_exit", "($self, reason)", ""})},
    };
    return description;
}

}  // namespace vyr::py

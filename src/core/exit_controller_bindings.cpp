#include "core/exit_controller_bindings.hpp"

#include "core/types_bindings.hpp"
#include "python/attributes.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"

namespace vyr::py {
namespace {

// Absent hours are stored as the default night window.
PyObject* rules_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        ExitRules rules;
        if (!constructor_parameters<ExitRules>().parse(args, kwargs, rules.hold_bars, rules.exit_at_night,
                                                       rules.max_hold_minutes, rules.night_start_hour,
                                                       rules.night_end_hour, rules.max_drawdown_percent,
                                                       rules.min_profit_percent, rules.custom_rules)) {
            return nullptr;
        }
        rules.night_start_hour = rules.night_start_hour.value_or(default_night_start_hour);
        rules.night_end_hour = rules.night_end_hour.value_or(default_night_end_hour);
        return new_instance(type, std::move(rules));
    });
}

PyObject* rules_hold_bars_only(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters =
            method_parameters("ExitRules", find_doc(exit_rules_method_docs, "hold_bars_only"));
        std::uint64_t bars = 0;
        if (!parameters.parse(args, kwargs, bars)) {
            return nullptr;
        }
        return to_python(ExitRules::hold_bars_only(bars));
    });
}

PyObject* rules_day_trading(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters =
            method_parameters("ExitRules", find_doc(exit_rules_method_docs, "day_trading_rules"));
        std::uint64_t hold_bars = 0;
        std::int64_t max_hold_minutes = 0;
        if (!parameters.parse(args, kwargs, hold_bars, max_hold_minutes)) {
            return nullptr;
        }
        return to_python(ExitRules::day_trading_rules(hold_bars, max_hold_minutes));
    });
}

PyObject* controller_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        ExitRules rules;
        if (!constructor_parameters<ExitController>().parse(args, kwargs, rules)) {
            return nullptr;
        }
        return new_instance(type, ExitController(std::move(rules)));
    });
}

PyObject* controller_empty(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return to_python(ExitController::empty()); });
}

PyObject* controller_update_rules(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters =
            method_parameters("ExitController", find_doc(exit_controller_method_docs, "update_rules"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto controller = Exclusive<ExitController>::take(self);
        ExitRules rules;
        if (!controller || !parameters.convert(matched, rules)) {
            return nullptr;
        }
        controller->update_rules(std::move(rules));
        Py_RETURN_NONE;
    });
}

PyObject* statistics_record_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters =
            method_parameters("ExitStatistics", find_doc(exit_statistics_method_docs, "record_exit"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto statistics = Exclusive<ExitStatistics>::take(self);
        ExitReason reason = ExitReason::None;
        if (!statistics || !parameters.convert(matched, reason)) {
            return nullptr;
        }
        statistics->record_exit(reason);
        Py_RETURN_NONE;
    });
}

template <auto Member>
PyGetSetDef rules_attribute(std::size_t index) {
    const AttributeDoc& doc = exit_rules_attribute_docs[index];
    return read_write<Member>(doc.name, doc.doc);
}

}  // namespace

const ClassDescription& PyClass<ExitRules>::description() {
    using R = ExitRules;
    static const ClassDescription description{
        .name = "ExitRules",
        .doc = exit_rules_class_doc,
        .signature = "(hold_bars=None, exit_at_night=None, max_hold_minutes=None, night_start_hour=None, "
                     "night_end_hour=None, max_drawdown_percent=None, min_profit_percent=None, custom_rules=None)",
        .constructor = rules_new,
        .attributes = {rules_attribute<&R::hold_bars>(0), rules_attribute<&R::exit_at_night>(1),
                       rules_attribute<&R::max_hold_minutes>(2), rules_attribute<&R::night_start_hour>(3),
                       rules_attribute<&R::night_end_hour>(4), rules_attribute<&R::max_drawdown_percent>(5),
                       rules_attribute<&R::min_profit_percent>(6), rules_attribute<&R::custom_rules>(7)},
        .methods = {method_entry(exit_rules_method_docs[0], as_method(rules_hold_bars_only),
                                 with_arguments | METH_STATIC),
                    method_entry(exit_rules_method_docs[1], as_method(rules_day_trading),
                                 with_arguments | METH_STATIC)},
    };
    return description;
}

const ClassDescription& PyClass<ExitController>::description() {
    static const ClassDescription description{
        .name = "ExitController",
        .doc = exit_controller_class_doc,
        .signature = "(rules)",
        .constructor = controller_new,
        .methods = {method_entry(find_doc(exit_controller_method_docs, "empty"), controller_empty,
                                 METH_NOARGS | METH_STATIC),
                    method_entry(find_doc(exit_controller_method_docs, "get_rules"),
                                 no_argument_method<&ExitController::get_rules>, METH_NOARGS),
                    method_entry(find_doc(exit_controller_method_docs, "update_rules"),
                                 as_method(controller_update_rules), with_arguments)},
    };
    return description;
}

const ClassDescription& PyClass<ExitStatistics>::description() {
    using S = ExitStatistics;
    static const ClassDescription description{
        .name = "ExitStatistics",
        .doc = exit_statistics_class_doc,
        .signature = "()",
        .constructor = field_constructor<S>,
        .attributes = {read_only<&S::total_exits>("total_exits"), read_only<&S::max_bars_exits>("max_bars_exits"),
                       read_only<&S::max_time_exits>("max_time_exits"), read_only<&S::night_exits>("night_exits"),
                       read_only<&S::drawdown_exits>("drawdown_exits"), read_only<&S::profit_exits>("profit_exits"),
                       read_only<&S::signal_exits>("signal_exits")},
        .methods = {method_entry(exit_statistics_method_docs[0], as_method(statistics_record_exit), with_arguments)},
    };
    return description;
}

}  // namespace vyr::py

#include "dashboard/generator_bindings.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_converter.hpp"
#include "core/types_bindings.hpp"
#include "dashboard/builder.hpp"
#include "dashboard/records_bindings.hpp"
#include "dashboard/server_bindings.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"

namespace vyr::py {
namespace {

using dashboard::DashboardGenerator;
using dashboard::ExtendedTradeInfo;

struct MethodDoc {
    const char* name;
    const char* signature;
    const char* doc;
};

constexpr std::array<MethodDoc, 4> generator_method_docs{{
    {"generate_dashboard", "($self, backtest_result, main_data, intrabar_data=None)",
     "Генерация дашборда на основе результатов бэктеста"},
    {"export_to_json", "($self, dashboard_result, filename=\"dashboard.json\")", "Экспорт дашборда в JSON"},
    {"export_trades_to_csv", "($self, extended_trades, filename=\"trades.csv\")", "Экспорт торгов в CSV"},
    {"plot", plot_signature,
     "Запуск веб-дашборда для визуализации результатов (поддерживается только встроенный веб-сервер Duzar)"},
}};

const MethodDoc& doc(std::string_view name) { return find_doc(generator_method_docs, name); }

Parameters parameters_of(std::string_view name) { return method_parameters("DashboardGenerator", doc(name)); }

void raise_file_write_error(const dashboard::FileWriteError& error) {
    std::string text = "File write error: ";
    text += error.text();
    PyErr_SetString(PyExc_OSError, text.c_str());
}

PyObject* generator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        DashboardGenerator generator;
        auto& s = generator.settings;
        if (!constructor_parameters<DashboardGenerator>().parse(args, kwargs, s.initial_capital, s.commission,
                                                                s.slippage, s.use_intrabar_resolution,
                                                                s.contract_size)) {
            return nullptr;
        }
        return new_instance(type, std::move(generator));
    });
}

// The bars of both tables are read before anything is built or printed.
PyObject* generator_generate_dashboard(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = parameters_of("generate_dashboard");
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto generator = Shared<DashboardGenerator>::take(self);
        BacktestResult result;
        PyObject* main_data = nullptr;
        PyObject* intrabar_data = nullptr;
        if (!generator || !parameters.convert(matched, result, main_data, intrabar_data)) {
            return nullptr;
        }
        auto main_bars = bridge::dataframe_to_bars(main_data);
        if (!main_bars) {
            return nullptr;
        }
        std::optional<bridge::BarVector> intrabar_bars;
        if (intrabar_data != nullptr && intrabar_data != Py_None) {
            intrabar_bars = bridge::dataframe_to_bars(intrabar_data);
            if (!intrabar_bars) {
                return nullptr;
            }
        }
        std::optional<std::span<const Bar>> intrabar;
        if (intrabar_bars) {
            intrabar.emplace(*intrabar_bars);
        }
        return to_python(dashboard::build_dashboard(std::move(result), *main_bars, intrabar, generator->settings));
    });
}

PyObject* generator_export_to_json(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = parameters_of("export_to_json");
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto generator = Shared<DashboardGenerator>::take(self);
        BorrowedDashboardResult result;
        std::string filename = "dashboard.json";
        if (!generator || !parameters.convert(matched, result, filename)) {
            return nullptr;
        }
        if (auto written = dashboard::export_to_json(*result, filename); !written) {
            raise_file_write_error(written.error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* generator_export_trades_to_csv(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = parameters_of("export_trades_to_csv");
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto generator = Shared<DashboardGenerator>::take(self);
        std::vector<ExtendedTradeInfo> trades;
        std::string filename = "trades.csv";
        if (!generator || !parameters.convert(matched, trades, filename)) {
            return nullptr;
        }
        if (auto written = dashboard::export_trades_to_csv(trades, filename); !written) {
            raise_file_write_error(written.error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

}  // namespace

const ClassDescription& PyClass<DashboardGenerator>::description() {
    static const ClassDescription description{
        .name = "DashboardGenerator",
        .doc = "Генератор дашборда",
        .signature = "(initial_capital=100000.0, commission=0.0, slippage=0.0, use_intrabar_resolution=False, "
                     "contract_size=1.0)",
        .constructor = generator_new,
        .methods =
            {
                method_entry(doc("generate_dashboard"), as_method(generator_generate_dashboard), with_arguments),
                method_entry(doc("export_to_json"), as_method(generator_export_to_json), with_arguments),
                method_entry(doc("export_trades_to_csv"), as_method(generator_export_trades_to_csv),
                             with_arguments),
                method_entry(doc("plot"), as_method(dashboard_generator_plot), with_arguments),
            },
    };
    return description;
}

}  // namespace vyr::py

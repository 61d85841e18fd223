/*
 * Exposes DashboardGenerator to Python as a class whose constructor packs five numbers into the
 * generator's settings and whose methods turn Python inputs into calls on the dashboard builder
 * and file exports. generate_dashboard reads the bar tables first and builds the dashboard only
 * when every table converted. The two exports run with the interpreter lock released. Their
 * FileWriteError becomes a Python exception through raise_file_write_error, which keeps any
 * exception a signal handler has already set.
 */
#include "dashboard/generator_bindings.hpp"

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types_bindings.hpp"
#include "dashboard/builder.hpp"
#include "dashboard/records_bindings.hpp"
#include "dashboard/server_bindings.hpp"
#include "python/constructor.hpp"
#include "python/data_converter.hpp"
#include "python/errors.hpp"
#include "python/file_name.hpp"
#include "python/methods.hpp"
#include "python/released_lock.hpp"

namespace vyr::py {
namespace {

using dashboard::DashboardGenerator;
using dashboard::ExtendedTradeInfo;

// A write that a signal handler's exception (Ctrl+C's KeyboardInterrupt) ended raises that exception.
void raise_file_write_error(const dashboard::FileWriteError& error) {
    // The exception a signal handler set is left pending so it reaches Python unchanged; an EINTR
    // with nothing pending still falls through to OSError below.
    if (error.os_error == EINTR && PyErr_Occurred() != nullptr) {
        return;
    }
    // The error's text comes from FileWriteError::text, so an os_error of 0 reads as a NUL byte in
    // the file name.
    raise_with_text(PyExc_OSError, "File write error: " + error.text());
}

// The five arguments fill the settings in the order the Python signature lists them.
[[nodiscard]] DashboardGenerator make_generator(double initial_capital, double commission, double slippage,
                                              bool use_intrabar_resolution, double contract_size) {
    return {{initial_capital, commission, slippage, use_intrabar_resolution, contract_size}};
}

// The bars of both tables are read before anything is built or printed; an empty answer
// leaves the conversion's error pending.
[[nodiscard]] std::optional<dashboard::DashboardResult> generate_dashboard(const DashboardGenerator& generator, BacktestResult result,
                                                             PyObject* main_data,
                                                             std::optional<PyObject*> intrabar_data) {
    // On failure the converter has already set the Python error; returning nullopt lets or_pending
    // report it.
    auto main_bars = bridge::dataframe_to_bars(main_data);
    if (!main_bars) {
        return std::nullopt;
    }
    // The intrabar table is converted only when Python passed one; a failed conversion ends the
    // call the same way.
    std::optional<bridge::BarVector> intrabar_bars;
    if (intrabar_data) {
        intrabar_bars = bridge::dataframe_to_bars(*intrabar_data);
        if (!intrabar_bars) {
            return std::nullopt;
        }
    }
    // The span views intrabar_bars, which stays alive until build_dashboard returns.
    std::optional<std::span<const Bar>> intrabar;
    if (intrabar_bars) {
        intrabar.emplace(*intrabar_bars);
    }
    // The backtest result is moved into the builder, so this method's copy is given up.
    return dashboard::build_dashboard(std::move(result), *main_bars, intrabar, generator.settings);
}

// The exports make their text and write it with the interpreter lock released: a Python thread
// may be the reader of the FIFO written, and Ctrl+C ends a write that blocks.
[[nodiscard]] auto export_to_json(const DashboardGenerator&, const BorrowedDashboardResult& result,
                                  const FileName& filename) {
    // signal_handler_raised is the InterruptCheck consulted when an open or write returns EINTR,
    // so a pending signal ends a blocked export.
    return with_lock_released(
        [&] { return dashboard::export_to_json(*result, filename.path, signal_handler_raised); });
}

// Same as export_to_json but for the trades table, written as one whole text.
[[nodiscard]] auto export_trades_to_csv(const DashboardGenerator&, std::span<const ExtendedTradeInfo> trades,
                                        const FileName& filename) {
    return with_lock_released(
        [&] { return dashboard::export_trades_to_csv(trades, filename.path, signal_handler_raised); });
}

}  // namespace

// The description is built once, on the first call, and the same object is returned afterwards.
const ClassDescription& PyClass<DashboardGenerator>::description() {
    static const ClassDescription description{
        .name = "DashboardGenerator",
        .doc = "Генератор дашборда",
        .signature = "(initial_capital=100000.0, commission=0.0, slippage=0.0, use_intrabar_resolution=False, "
                     "contract_size=1.0)",
        .constructor = made_constructor<DashboardGenerator, make_generator>,
        .methods =
            {
                method<generate_dashboard, or_pending>(
                    {"generate_dashboard", "($self, backtest_result, main_data, intrabar_data=None)",
                     "Генерация дашборда на основе результатов бэктеста"}),
                method<export_to_json, or_raise<raise_file_write_error>>(
                    {"export_to_json", "($self, dashboard_result, filename=\"dashboard.json\")",
                     "Экспорт дашборда в JSON"}),
                method<export_trades_to_csv, or_raise<raise_file_write_error>>(
                    {"export_trades_to_csv", "($self, extended_trades, filename=\"trades.csv\")",
                     "Экспорт торгов в CSV"}),
                method<plot_dashboard>({"plot",
                                        "($self, dashboard_result, port=8000, auto_open=True, *, "
                                        "host=\"127.0.0.1\")",
                                        "Запуск веб-дашборда для визуализации результатов (поддерживается только "
                                        "встроенный веб-сервер Duzar)"}),
            },
    };
    // Each method entry pairs its wrapper with the policy that turns an empty result into a Python
    // error.
    return description;
}

}  // namespace vyr::py

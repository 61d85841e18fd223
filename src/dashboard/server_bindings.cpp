#include "dashboard/server_bindings.hpp"

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "dashboard/server.hpp"
#include "dashboard/web_folder.hpp"
#include "http/runtime.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace vyr::py {
namespace {

// "zadodo/dist" beside the installed package duzar; every failure on the way is
// cleared and means "not there", but for what a Ctrl+C handler raised while the
// import ran Python code (KeyboardInterrupt, SystemExit: not an Exception), which is
// left pending.
std::optional<std::filesystem::path> web_folder_beside_package() {
    Ref module(PyImport_ImportModule("duzar"));
    Ref file(module ? PyObject_GetAttrString(module.get(), "__file__") : nullptr);
    std::optional<std::filesystem::path> folder;
    if (file && PyUnicode_Check(file.get())) {
        Ref bytes(PyUnicode_EncodeFSDefault(file.get()));
        if (bytes) {
            folder = dashboard::web_folder_beside(std::filesystem::path(PyBytes_AS_STRING(bytes.get())));
        }
    }
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    return folder;
}

// Whether Python has recorded a Ctrl+C whose handler has not run yet (plot holds the
// interpreter lock from its start: none can). The record is put back, so that the
// handler still runs once plot returns. Only the main thread sees it.
bool ctrl_c_recorded() {
    if (PyOS_InterruptOccurred() == 0) return false;
    PyErr_SetInterruptEx(SIGINT);
    return true;
}

}  // namespace

PyObject* plot_dashboard(const dashboard::DashboardGenerator&, const BorrowedDashboardResult& result, std::uint16_t port,
                         bool auto_open, std::string host) {
    // Ctrl+C is listened for from the start; one that came before ends the server at once.
    auto installed = http::InterruptListener::install();
    std::unique_ptr<http::InterruptListener> interrupts = installed ? std::move(*installed) : nullptr;
    if (interrupts && ctrl_c_recorded()) interrupts->trigger();
    console::line(std::string("🚀 Starting VYR Trading Dashboard (") + std::string(dashboard::server_name) + ")...");
    auto folder = dashboard::find_relative_web_folder();
    if (!folder) {
        folder = web_folder_beside_package();
        if (PyErr_Occurred()) return nullptr;
    }
    if (!folder) {
        raise_with_text(PyExc_FileNotFoundError,
                        "zadodo/dist directory not found. Please run 'npm run build' in zadodo folder, "
                        "or reinstall the package");
        return nullptr;
    }
    console::line("✅ Web interface folder found: " + dashboard::display_path(*folder));
    dashboard::DashboardServerState state = dashboard::make_server_state();
    dashboard::DashboardResult copy = dashboard::clone_dashboard_result(*result);

    // The interpreter lock stays held: no Python runs while the server does.
    const dashboard::ListenAddress address{std::move(host), port};
    const auto served = dashboard::serve_dashboard(std::move(copy), std::move(state), *folder, address, auto_open,
                                                   std::move(interrupts));
    if (!served) {
        raise_with_text(PyExc_RuntimeError, served.error());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace vyr::py

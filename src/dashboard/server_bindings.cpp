#include "dashboard/server_bindings.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "dashboard/server.hpp"
#include "dashboard/web_folder.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace vyr::py {
namespace {

// "zadodo/dist" beside the installed package duzar; every failure on the way is
// cleared and means "not there".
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
    PyErr_Clear();
    return folder;
}

}  // namespace

PyObject* plot_dashboard(const dashboard::DashboardGenerator&, const BorrowedDashboardResult& result, std::uint16_t port,
                         bool auto_open, std::string host) {
    console::line(std::string("🚀 Starting VYR Trading Dashboard (") + std::string(dashboard::server_name) + ")...");
    auto folder = dashboard::find_relative_web_folder();
    if (!folder) {
        folder = web_folder_beside_package();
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
    const auto served = dashboard::serve_dashboard(std::move(copy), std::move(state), *folder, address, auto_open);
    if (!served) {
        raise_with_text(PyExc_RuntimeError, served.error());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace vyr::py

// The dashboard server: its start lines, its application served on the listen
// address until Ctrl+C, and the run of plot once the web folder is known.
// Sessions and the listener only move bytes; answers come from DashboardApp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dashboard/api.hpp"
#include "dashboard/dashboard_app.hpp"
#include "dashboard/records.hpp"
#include "http/build_gate.hpp"
#include "http/runtime.hpp"
#include "http/session.hpp"

namespace vyr::dashboard {

// A path as printed: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// Where the server listens: a host (an address or a name) and a port.
struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;
};

// The address printed and handed to the browser: http://localhost:port when the
// host is loopback or every interface, else http://host:port.
[[nodiscard]] std::string local_address(const ListenAddress& address);

// The server task: checks and stores the copy, then serves on the address until
// Ctrl+C or a serve error, and prints how it ended; answers still being built
// then are abandoned. builds: the gate its answers are built through (a new one
// of http::concurrent_builds when null). interrupts: the Ctrl+C listener, which the
// task owns from then on (one is installed as serving starts when null). Run on the
// workers' executor, not a strand of it: connections are served on strands of its
// own. bound: called once, when the listener is bound, with its port (the one the
// system chose when the address asks for port 0). Never fails.
[[nodiscard]] boost::asio::awaitable<void> run_dashboard_server(DashboardResult copy, DashboardServerState state,
                                                                std::filesystem::path web_folder, ListenAddress address,
                                                                boost::asio::any_io_executor blocking,
                                                                http::ServerLimits limits = http::default_limits(),
                                                                std::shared_ptr<http::BuildGate> builds = nullptr,
                                                                std::unique_ptr<http::InterruptListener> interrupts =
                                                                    nullptr,
                                                                std::function<void(std::uint16_t)> bound = nullptr);

// plot once the web folder is found and the state and copy are made: the start
// lines (and a warning when the host is not loopback), the browser, the runtime,
// the server task, the shutdown. interrupts: the Ctrl+C listener, installed as
// early as plot can (as for run_dashboard_server when null). The error is the text
// of a runtime that could not be created.
[[nodiscard]] std::expected<void, std::string> serve_dashboard(DashboardResult copy, DashboardServerState state,
                                                               const std::filesystem::path& web_folder,
                                                               const ListenAddress& address, bool auto_open,
                                                               std::unique_ptr<http::InterruptListener> interrupts =
                                                                   nullptr);

}  // namespace vyr::dashboard

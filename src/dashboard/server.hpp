// The dashboard server: the runtime (worker threads and a pool for blocking
// work), the Ctrl+C listener, the listener, and the run of plot once the web
// folder is known. Sessions and the listener only move bytes; answers come from
// DashboardApp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "dashboard/api.hpp"
#include "dashboard/dashboard_app.hpp"
#include "dashboard/http_session.hpp"
#include "dashboard/records.hpp"

namespace vyr::dashboard {


// The system's message for an error with " (os error N)"; other errors by message alone.
std::string os_error_text(const boost::system::error_code& error);
std::string os_error_text(const std::error_code& error);

// A path as printed: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Worker threads running an io_context, and a pool for blocking work.
class Runtime {
public:
    // The error is the text of the failure to start a thread.
    static std::expected<std::unique_ptr<Runtime>, std::string> create(std::size_t workers);
    // Stops both, drops what is still queued (open connections included), joins.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

    // Runs task on the workers and blocks the calling thread until it ends.
    void run(boost::asio::awaitable<void> task);

private:
    explicit Runtime(std::size_t workers);

    boost::asio::io_context io_;
    boost::asio::thread_pool pool_;  // destroyed before io_: its queued work refers to io_
    std::vector<std::thread> workers_;
};

// One worker per processor this process may run on.
std::size_t default_worker_count();

// Ctrl+C (SIGINT) as an asynchronous event. Installing it keeps the handler that
// was there before and calls it after its own; destroying it puts that handler back.
// One listener at a time per process.
class InterruptListener {
public:
    static std::expected<std::unique_ptr<InterruptListener>, std::string> install(
        boost::asio::any_io_executor executor);
    ~InterruptListener();
    InterruptListener(const InterruptListener&) = delete;
    InterruptListener& operator=(const InterruptListener&) = delete;

    // Completes when SIGINT arrives.
    boost::asio::awaitable<void> wait();

private:
    InterruptListener(boost::asio::any_io_executor executor, int read_end, int write_end);

    boost::asio::posix::stream_descriptor reader_;
    int write_end_;
};

// Where the server listens: a host (an address or a name) and a port.
struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;
};

// The address printed and handed to the browser: http://localhost:port when the
// host is loopback or every interface, else http://host:port.
std::string local_address(const ListenAddress& address);

// The server task: checks and stores the copy, then serves on the address until
// Ctrl+C or a serve error, and prints how it ended. Never fails.
boost::asio::awaitable<void> run_dashboard_server(DashboardResult copy, DashboardServerState state,
                                                  std::filesystem::path web_folder, ListenAddress address,
                                                  boost::asio::any_io_executor blocking,
                                                  ServerLimits limits = default_limits());

// plot once the web folder is found and the state and copy are made: the start
// lines (and a warning when the host is not loopback), the browser, the runtime,
// the server task, the shutdown. The error is the text of a runtime that could
// not be created.
std::expected<void, std::string> serve_dashboard(DashboardResult copy, DashboardServerState state,
                                                 const std::filesystem::path& web_folder,
                                                 const ListenAddress& address, bool auto_open);

}  // namespace vyr::dashboard

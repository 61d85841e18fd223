#include "dashboard/server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/console.hpp"
#include "dashboard/allowed_hosts.hpp"
#include "dashboard/self_check.hpp"
#include "dashboard/url_text.hpp"

extern char** environ;

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

constexpr auto accept_backoff = std::chrono::seconds(1);

constexpr std::array<std::string_view, 8> endpoint_lines{
    "   - GET /api/health - Health check with uptime",
    "   - GET /api/endpoints - List of all API endpoints",
    "   - GET /api/dashboard-data - Full dashboard data",
    "   - GET /api/trades?side=long&limit=10&offset=0 - Trade data",
    "   - GET /api/performance-metrics - Performance metrics",
    "   - GET /api/equity-curve - Equity curve",
    "   - GET /api/drawdown-curve - Drawdown curve",
    "   - GET /api/monthly-returns - Monthly returns",
};

std::string named(std::string_view before, std::string_view after) {
    std::string line(before);
    line += server_name;
    line += after;
    return line;
}

void print_start_lines(const fs::path& web_folder, const ListenAddress& address) {
    console::line(named("🚀 ", " web server starting on port " + std::to_string(address.port)));
    console::line("📁 Static files: " + display_path(web_folder));
    console::line("🌐 Available at: " + local_address(address));
}

// The host as it stands in a URL: an IPv6 address in brackets.
std::string url_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
    return std::string(host);
}

// ---- Ctrl+C: the signal handler writes one byte into a pipe, then calls the
// handler that was installed before it. Process-wide by nature of signals.

std::atomic<int> interrupt_pipe{-1};
std::atomic<bool> interrupt_listening{false};
struct sigaction previous_interrupt_action {};

extern "C" void on_interrupt(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const int fd = interrupt_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
    const struct sigaction& previous = previous_interrupt_action;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
}

// ---- serving

bool connection_error(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::connection_refused;
}

// Out of descriptors or memory: worth another try after a pause.
bool resource_error(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == boost::system::errc::too_many_files_open_in_system;
}

// Binds to the first address the host resolves to.
asio::awaitable<std::expected<void, std::string>> open_listener(tcp::acceptor& acceptor, const ListenAddress& address) {
    const std::string no_address = "could not resolve to any address";
    if (address.host.empty()) co_return std::unexpected(no_address);
    tcp::resolver resolver(acceptor.get_executor());
    const std::string host = address.host.starts_with('[') && address.host.ends_with(']')
                                 ? address.host.substr(1, address.host.size() - 2)
                                 : address.host;
    const std::string port = std::to_string(address.port);
    auto [resolve_error, found] =
        co_await resolver.async_resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service,
                                        asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return std::unexpected(os_error_text(resolve_error));
    if (found.empty()) co_return std::unexpected(no_address);
    const tcp::endpoint endpoint = found.begin()->endpoint();
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return std::unexpected(os_error_text(error));
    co_return std::expected<void, std::string>{};
}

// The serving branch: ends only with the error that stopped it.
asio::awaitable<std::string> serve(DashboardServerState state, fs::path web_folder, ListenAddress address,
                                   asio::any_io_executor blocking, ServerLimits limits) {
    const AllowedHosts hosts(address.host);
    auto app = std::make_shared<const DashboardApp>(build_api_router(std::move(state), hosts, blocking), web_folder,
                                                    blocking, hosts);
    auto table = ConnectionTable::create(limits.max_connections);
    print_start_lines(web_folder, address);
    console::line(named("📊 API Endpoints (", "):"));
    for (const std::string_view line : endpoint_lines) console::line(line);

    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    if (auto opened = co_await open_listener(acceptor, address); !opened) co_return opened.error();
    for (;;) {
        const auto session_strand = asio::make_strand(executor);  // each session runs on its own
        auto [error, peer] = co_await acceptor.async_accept(session_strand, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return os_error_text(error);  // the other branch won
        if (error && connection_error(error)) continue;
        if (error && resource_error(error)) {
            asio::steady_timer pause(executor, accept_backoff);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (error) co_return os_error_text(error);
        tcp::socket socket(std::move(peer));
        const auto session_executor = socket.get_executor();
        asio::co_spawn(session_executor, run_session(std::move(socket), app, table, limits), asio::detached);
    }
}

// The interrupt branch: ends with Ctrl+C, or at once when no listener can be installed.
asio::awaitable<void> wait_for_interrupt() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto listener = InterruptListener::install(executor);
    if (!listener) co_return;
    co_await (*listener)->wait();
}

// Starts xdg-open with the address as its only argument, found on the search
// path, streams inherited, not waited for.
std::expected<pid_t, std::string> start_browser(const std::string& address) {
    std::string program = "xdg-open";
    std::string argument = address;
    std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
    pid_t child = 0;
    const int rc = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(os_error_text(std::error_code(rc, std::system_category())));
    return child;
}

}  // namespace


std::string os_error_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category() ||
        error.category() == boost::system::generic_category()) {
        return error.message() + " (os error " + std::to_string(error.value()) + ")";
    }
    return error.message();
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return error.message() + " (os error " + std::to_string(error.value()) + ")";
    }
    return error.message();
}

std::string display_path(const fs::path& path) { return lossy_utf8(path.native()); }

std::string local_address(const ListenAddress& address) {
    const std::string host =
        is_loopback_host(address.host) || is_wildcard_host(address.host) ? "localhost" : url_host(address.host);
    return "http://" + host + ":" + std::to_string(address.port);
}

// ---- runtime

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)), pool_(workers) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t workers) {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime(workers));
        runtime->workers_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_.emplace_back([io = &runtime->io_] {
                auto busy = asio::make_work_guard(*io);
                // A handler that throws must not end the process; the worker goes on.
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    } catch (const boost::system::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    }
    return runtime;
}

Runtime::~Runtime() {
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    pool_.stop();
    pool_.join();
}

void Runtime::run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::use_future).get();
}

std::size_t default_worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// ---- Ctrl+C

InterruptListener::InterruptListener(asio::any_io_executor executor, int read_end, int write_end)
    : reader_(std::move(executor), read_end), write_end_(write_end) {}

std::expected<std::unique_ptr<InterruptListener>, std::string> InterruptListener::install(
    asio::any_io_executor executor) {
    if (interrupt_listening.exchange(true)) return std::unexpected(std::string("a Ctrl+C listener is already installed"));
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string error = os_error_text(std::error_code(errno, std::system_category()));
        interrupt_listening = false;
        return std::unexpected(error);
    }
    std::unique_ptr<InterruptListener> listener(new InterruptListener(std::move(executor), ends[0], ends[1]));
    interrupt_pipe = ends[1];
    struct sigaction action {};
    action.sa_sigaction = &on_interrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, &previous_interrupt_action) != 0) {
        const std::string error = os_error_text(std::error_code(errno, std::system_category()));
        interrupt_pipe = -1;
        return std::unexpected(error);  // the destructor closes the pipe and frees the slot
    }
    return listener;
}

InterruptListener::~InterruptListener() {
    if (interrupt_pipe.load() == write_end_) {
        ::sigaction(SIGINT, &previous_interrupt_action, nullptr);
        interrupt_pipe = -1;
    }
    ::close(write_end_);
    interrupt_listening = false;
}

asio::awaitable<void> InterruptListener::wait() {
    char byte = 0;
    co_await reader_.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
}

// ---- server task

asio::awaitable<void> run_dashboard_server(DashboardResult copy, DashboardServerState state, fs::path web_folder,
                                           ListenAddress address, asio::any_io_executor blocking,
                                           ServerLimits limits) {
    check_dashboard_metrics(copy);
    {
        auto access = co_await state.dashboard->lock();
        *access = std::move(copy);
    }
    using namespace asio::experimental::awaitable_operators;
    auto serving = serve(std::move(state), std::move(web_folder), std::move(address), std::move(blocking), limits);
    auto interrupt = wait_for_interrupt();
    const auto ended = co_await (std::move(serving) || std::move(interrupt));
    if (ended.index() == 0) {
        console::line(named("❌ ", " server error: " + std::get<0>(ended)));
    } else {
        console::line("");
        console::line("👋 Shutdown signal received, stopping server...");
    }
}

std::expected<void, std::string> serve_dashboard(DashboardResult copy, DashboardServerState state,
                                                 const fs::path& web_folder, const ListenAddress& listen,
                                                 bool auto_open) {
    print_start_lines(web_folder, listen);
    if (!is_loopback_host(listen.host)) {
        console::line("⚠️  Listening on " + url_host(listen.host) + ":" + std::to_string(listen.port) +
                      ": anyone who can reach this address and port can read the dashboard");
    }
    const std::string address = local_address(listen);
    console::line(named("✅ ", " web server started: " + address));
    console::line("📊 Dashboard available in browser");
    std::optional<pid_t> opener;
    if (auto_open) {
        console::line("🌐 Opening browser: " + address);
        auto started = start_browser(address);
        if (started) {
            opener = *started;
            console::line("✅ Browser opened");
        } else {
            console::line("⚠️  Failed to open browser automatically: " + started.error());
            console::line("   Please open " + address + " manually");
        }
    }
    console::line("💡 Press Ctrl+C to stop the server");
    console::line("🔄 Server is running...");

    std::expected<void, std::string> outcome;
    if (auto runtime = Runtime::create(default_worker_count()); !runtime) {
        outcome = std::unexpected(named("Failed to create ", " runtime: " + runtime.error()));
    } else {
        (*runtime)->run(run_dashboard_server(std::move(copy), std::move(state), web_folder, listen,
                                             (*runtime)->blocking()));
    }
    // The opener usually exits long before the server does; reap it without waiting.
    if (opener) ::waitpid(*opener, nullptr, WNOHANG);
    return outcome;
}

}  // namespace vyr::dashboard

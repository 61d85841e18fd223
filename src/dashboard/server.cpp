/*
 * Runs the dashboard HTTP server until Ctrl+C or a serve error. serve_dashboard prints the start
 * lines, can start a browser, creates a runtime and runs run_dashboard_server on it, blocking
 * until that task ends. The task stores the result copy in the shared state, then races serve
 * against wait_for_interrupt on one strand. serve builds the API router and app, opens the
 * listener, reports the bound port and accepts sessions. Whichever branch ends first cancels the
 * other; pending answer builds are then abandoned and the way the server ended is printed.
 */
#include "dashboard/server.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "dashboard/self_check.hpp"
#include "http/allowed_hosts.hpp"
#include "http/listener.hpp"

// Declared here so posix_spawnp hands the child this process's environment unchanged.
extern char** environ;

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

// Only printed, after the "API Endpoints" header in serve.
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

// Wraps server_name in the given texts: named("❌ ", " server error: x") gives "❌ " + server_name +
// " server error: x".
std::string named(std::string_view before, std::string_view after) {
    std::string line(before);
    line += server_name;
    line += after;
    return line;
}

// Called both by serve_dashboard before the runtime exists and by serve as the serving branch
// starts.
void print_start_lines(const fs::path& web_folder, const ListenAddress& address) {
    console::line(named("🚀 ", " web server starting on port " + std::to_string(address.port)));
    console::line("📁 Static files: " + display_path(web_folder));
    console::line("🌐 Available at: " + local_address(address));
}

// The host as it stands in a URL: an IPv6 address in brackets.
std::string url_host(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    std::string bracketed = "[";
    bracketed += host;
    bracketed += ']';
    return bracketed;
}

// The serving branch: ends only with the error that stopped it. Connections are
// served on strands of `workers`.
[[nodiscard]] asio::awaitable<std::string> serve(DashboardServerState state, fs::path web_folder, ListenAddress address,
                                                 asio::any_io_executor workers, asio::any_io_executor blocking,
                                                 http::ServerLimits limits, std::shared_ptr<http::BuildGate> builds,
                                                 std::function<void(std::uint16_t)> bound) {
    // One allow-list built from the listen host is shared by the API router and the app.
    const http::AllowedHosts hosts(address.host);
    // The connection table is handed to the answer memory, then moved into accept_sessions, so
    // both work against the same table.
    auto table = http::ConnectionTable::create(limits.max_connections, limits.graces());
    auto memory = http::AnswerMemory::create(limits.answer_bytes, table);
    auto api = build_api_router(std::move(state), hosts, blocking, std::move(builds), std::move(memory));
    auto app = std::make_shared<const DashboardApp>(std::move(api), web_folder, blocking, hosts);
    print_start_lines(web_folder, address);
    console::line(named("📊 API Endpoints (", "):"));
    for (const std::string_view line : endpoint_lines) console::line(line);

    // The acceptor runs on the workers' executor, which is moved in here.
    tcp::acceptor acceptor(std::move(workers));
    // A failed open ends this branch with its error text, which the race reports as a server error
    // before any connection is accepted.
    if (auto opened = co_await http::open_listener(acceptor, address.host, address.port); !opened) {
        co_return opened.error();
    }
    // bound learns the actual port from local_endpoint, so an address with port 0 reports the port
    // the system picked; if that lookup fails, the branch ends before any sessions are accepted.
    if (bound) {
        boost::system::error_code error;
        const tcp::endpoint local = acceptor.local_endpoint(error);
        if (error) co_return http::os_error_text(error);
        bound(local.port());
    }
    // The handler holds the app by shared pointer, so the app lives as long as any copy of the
    // handler does.
    auto handler = [app](http::HttpRequest request, const http::Peer& peer) {
        return app->handle(std::move(request), &peer);
    };
    co_return co_await http::accept_sessions(acceptor, std::move(handler), std::move(table), limits);
}

// The interrupt branch: ends with Ctrl+C through the listener (installed here when
// null), or at once when none can be installed.
[[nodiscard]] asio::awaitable<void> wait_for_interrupt(std::unique_ptr<http::InterruptListener> listener) {
    // When installing a listener fails, this coroutine returns at once, so the race ends with the
    // interrupt branch and serving is cancelled.
    if (!listener) {
        auto installed = http::InterruptListener::install();
        if (!installed) co_return;
        listener = std::move(*installed);
    }
    co_await listener->wait();
}

// Runs both on the caller's executor; the first to end drops the other.
[[nodiscard]] asio::awaitable<std::variant<std::string, std::monostate>> first_to_end(
    asio::awaitable<std::string> serving, asio::awaitable<void> interrupt) {
    using namespace asio::experimental::awaitable_operators;
    // The || operator yields a variant: index 0 holds serving's error text, index 1 (monostate)
    // means the interrupt ended first.
    co_return co_await (std::move(serving) || std::move(interrupt));
}

// Starts xdg-open with the address as its only argument, found on the search
// path, streams inherited, not waited for.
[[nodiscard]] std::expected<pid_t, std::string> start_browser(const std::string& address) {
    // argv needs non-const char*, so the program name and address are copied into mutable strings;
    // the array ends with the required null.
    std::string program = "xdg-open";
    std::string argument = address;
    std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp returns the error number rather than setting errno; success only means the
    // child started, not that a browser opened.
    const int rc = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(http::os_error_text(std::error_code(rc, std::system_category())));
    return child;
}

}  // namespace

std::string display_path(const fs::path& path) { return lossy_utf8(path.native()); }

std::string local_address(const ListenAddress& address) {
    const bool local = http::is_loopback_host(address.host) || http::is_wildcard_host(address.host);
    const std::string host = local ? "localhost" : url_host(address.host);
    return "http://" + host + ":" + std::to_string(address.port);
}

// ---- server task

asio::awaitable<void> run_dashboard_server(DashboardResult copy, DashboardServerState state, fs::path web_folder,
                                           ListenAddress address, asio::any_io_executor blocking,
                                           http::ServerLimits limits, std::shared_ptr<http::BuildGate> builds,
                                           std::unique_ptr<http::InterruptListener> interrupts,
                                           std::function<void(std::uint16_t)> bound) {
    check_dashboard_metrics(copy);
    {
        // The inner block ends the locked access before serving starts, so handlers that lock the
        // dashboard are not held up.
        auto access = co_await state.dashboard->lock();
        *access = std::move(copy);
    }
    // The gate stays held here as well as passed to serve, so abandon() can still reach it after
    // the race.
    if (!builds) builds = http::BuildGate::create();
    // This task's own executor becomes the workers' executor; the acceptor and the strands are
    // built on it.
    const asio::any_io_executor workers = co_await asio::this_coro::executor;
    auto serving = serve(std::move(state), std::move(web_folder), std::move(address), workers, std::move(blocking),
                         limits, builds, std::move(bound));
    // The branches share one strand: the first to end cancels the other there, never
    // while the other runs on another worker.
    auto racing = first_to_end(std::move(serving), wait_for_interrupt(std::move(interrupts)));
    // A fresh strand of workers runs the race; awaiting it resumes this task once either branch
    // has ended and the other is cancelled.
    const auto ended = co_await asio::co_spawn(asio::make_strand(workers), std::move(racing), asio::use_awaitable);
    // Answers still being built are dropped, not waited for.
    builds->abandon();
    // Index 0 means serving stopped with an error; anything else means the interrupt ended it.
    if (ended.index() == 0) {
        console::line(named("❌ ", " server error: " + std::get<0>(ended)));
    } else {
        console::line("");
        console::line("👋 Shutdown signal received, stopping server...");
    }
}

std::expected<void, std::string> serve_dashboard(DashboardResult copy, DashboardServerState state,
                                                 const fs::path& web_folder, const ListenAddress& listen,
                                                 bool auto_open, std::unique_ptr<http::InterruptListener> interrupts) {
    print_start_lines(web_folder, listen);
    // Any host that is not loopback gets the warning, every-interface hosts included.
    if (!http::is_loopback_host(listen.host)) {
        console::line("⚠️  Listening on " + url_host(listen.host) + ":" + std::to_string(listen.port) +
                      ": anyone who can reach this address and port can read the dashboard");
    }
    const std::string address = local_address(listen);
    console::line(named("✅ ", " web server started: " + address));
    console::line("📊 Dashboard available in browser");
    // Holds the browser opener's pid so it can be reaped after the server stops.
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
    // If the runtime cannot be created, the start lines and browser have already run and the error
    // is returned; otherwise run_dashboard_server never fails and outcome stays a success.
    if (auto runtime = http::Runtime::create(http::default_worker_count()); !runtime) {
        outcome = std::unexpected(named("Failed to create ", " runtime: " + runtime.error()));
    } else {
        (*runtime)->run(run_dashboard_server(std::move(copy), std::move(state), web_folder, listen,
                                             (*runtime)->blocking(), http::default_limits(), nullptr,
                                             std::move(interrupts)));
    }
    // The opener usually exits long before the server does; reap it without waiting.
    if (opener) ::waitpid(*opener, nullptr, WNOHANG);
    // A default-constructed expected<void> holds success.
    return outcome;
}

}  // namespace vyr::dashboard

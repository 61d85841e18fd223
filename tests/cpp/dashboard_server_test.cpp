/*
 * Tests the dashboard HTTP application and its server task: the built-in page, how requests are
 * split between the API router and a static web folder, Host checks, locating the web folder, and
 * how the task reports a bind failure or stops on Ctrl+C. The WebFolder fixture gives each test a
 * temporary folder and a one-thread pool whose executor is handed to DashboardApp. Server-task
 * tests run run_dashboard_server on a two-thread Runtime while stdout is captured, split the
 * output with lines_of and compare its last lines. The Ctrl+C tests keep an EarlierHandler alive
 * for the whole test, then check that it was called and is still installed once the task has
 * ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "dashboard/server.hpp"
#include "dashboard/web_folder.hpp"
#include "http_test_support.hpp"

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace vyr::http;
using testing::EarlierHandler;
using testing::earlier_handler_calls;
using testing::expect_fallback;
using testing::make_request;
using testing::run_awaitable;

// A web folder in a fresh temporary directory, removed at the end.
class WebFolder : public ::testing::Test {
protected:
    // Lets a test put a plain file where a folder is expected.
    static void write(const fs::path& file, std::string_view text) { testing::TempWebFolder::write(file, text); }

    // temp_ must stay declared before root_ and folder_: members are initialised in declaration
    // order, so the two references bind to a TempWebFolder that already exists.
    const testing::TempWebFolder temp_;
    const fs::path& root_ = temp_.root;
    const fs::path& folder_ = temp_.folder;
    // One thread is enough; its executor is the one every DashboardApp in these tests is given.
    asio::thread_pool pool_{1};
};

// Size and surrounding whitespace are checked exactly, so any edit to the built-in page text, its
// indentation included, must update all three expectations.
TEST(DashboardApp, BuiltInPage) {
    const std::string_view page = builtin_index_page();
    EXPECT_EQ(page.size(), 449u);
    EXPECT_TRUE(page.starts_with("\n                            <html>\n"));
    EXPECT_TRUE(page.ends_with("</html>\n                            "));
}

// Only exact API paths reach the router: a trailing slash, an unknown /api path or a plain page
// path falls back to the folder, which serves the "<html>front</html>" page.
TEST_F(WebFolder, ApplicationSendsApiPathsToTheRouterAndTheRestToTheFolder) {
    const DashboardApp app(build_api_router(make_server_state()), folder_, pool_.get_executor());
    // run_awaitable drives the coroutine handler to completion, so each call returns the finished
    // response.
    auto ask = [&](std::string_view target) { return run_awaitable(app.handle(make_request(target))); };
    const HttpResponse health = ask("/api/health");
    EXPECT_EQ(health.result(), http::status::ok);
    EXPECT_EQ(health[http::field::content_type], "application/json");
    for (const std::string_view target : {"/api/status", "/api/trades/", "/api/health/", "/trades"}) {
        SCOPED_TRACE(std::string(target));
        expect_fallback(ask(target), "<html>front</html>");
    }
    EXPECT_EQ(ask("/").result(), http::status::ok);
}

// One Host-check case; version uses Beast's numbering, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
struct HostRow {
    std::string_view target;
    std::optional<std::string_view> host;  // nullopt: no Host field
    unsigned version;
    http::status status;
};

TEST_F(WebFolder, ApplicationChecksTheHostAndRoutesAbsoluteTargetsByPath) {
    const DashboardApp app(build_api_router(make_server_state()), folder_, pool_.get_executor());
    // Loopback names pass with or without a port, and any other host is forbidden for API and
    // static paths alike. A missing Host is a bad request under 1.1 but accepted under 1.0. For an
    // absolute-form target, its authority is checked instead of the Host field, with the scheme
    // matched regardless of case and an empty path accepted.
    const HostRow rows[] = {
        {"/api/health", "localhost:8000", 11, http::status::ok},
        {"/api/health", "127.0.0.1", 11, http::status::ok},
        {"/api/health", "[::1]:9000", 11, http::status::ok},
        {"/api/health", "evil.example", 11, http::status::forbidden},
        {"/api/health", "evil.example:8000", 11, http::status::forbidden},
        {"/assets/app.js", "evil.example", 11, http::status::forbidden},
        {"/trades", "evil.example", 11, http::status::forbidden},
        {"/api/health", std::nullopt, 11, http::status::bad_request},
        {"/api/health", std::nullopt, 10, http::status::ok},
        {"http://127.0.0.1:8000/api/health", "evil.example", 11, http::status::ok},
        {"http://127.0.0.1:8000/api/health", std::nullopt, 11, http::status::ok},
        {"http://evil.example/api/health", "localhost", 11, http::status::forbidden},
        {"HTTP://localhost:8000/assets/app.js?v=1", "localhost", 11, http::status::ok},
        {"http://localhost:8000", "localhost", 11, http::status::ok},
    };
    for (const HostRow& row : rows) {
        SCOPED_TRACE(std::string(row.target) + " Host " + std::string(row.host.value_or("(none)")));
        HttpRequest request = make_request(row.target);
        request.version(row.version);
        // Erasing first means each row starts without a Host field, whatever make_request put
        // there.
        request.erase(http::field::host);
        if (row.host) request.set(http::field::host, *row.host);
        const HttpResponse response = run_awaitable(app.handle(request));
        EXPECT_EQ(response.result(), row.status);
        // Only the health rows that succeed have a known body to check.
        if (row.status == http::status::ok && row.target.ends_with("health")) {
            EXPECT_TRUE(response.body().str().starts_with("{\"status\":\"healthy\""));
        }
    }
    HttpRequest twice = make_request("/api/health");
    // insert appends rather than replaces, so the request now has a second Host field, and
    // duplicates are rejected as a bad request.
    twice.insert(http::field::host, "localhost");
    EXPECT_EQ(run_awaitable(app.handle(twice)).result(), http::status::bad_request);
}

// find_relative_web_folder prefers zadodo/dist under the working directory over ../zadodo/dist,
// and a regular file at either place does not count. Traced: with no dist there is none; with a
// file there is still none; with a parent folder it is "../zadodo/dist"; once a local folder
// exists it wins.
TEST_F(WebFolder, LooksUpCandidatesRelativeToTheWorkingDirectory) {
    // The working directory is process-wide, so it is restored at the end. The checks in between
    // are EXPECTs and do not return early.
    const fs::path saved = fs::current_path();
    const fs::path work = root_ / "work";
    fs::create_directories(work / "zadodo");
    fs::current_path(work);
    EXPECT_FALSE(find_relative_web_folder().has_value());
    write(work / "zadodo" / "dist", "a file, not a folder");
    EXPECT_FALSE(find_relative_web_folder().has_value());
    fs::create_directories(root_ / "zadodo" / "dist");
    EXPECT_EQ(find_relative_web_folder(), fs::path("../zadodo/dist"));
    fs::remove(work / "zadodo" / "dist");
    fs::create_directories(work / "zadodo" / "dist");
    EXPECT_EQ(find_relative_web_folder(), fs::path("zadodo/dist"));
    fs::current_path(saved);

    // web_folder_beside looks for zadodo/dist next to the given file. "/" and the empty path have
    // no parent to search, so both give none.
    fs::create_directories(root_ / "pkg" / "zadodo" / "dist");
    EXPECT_EQ(web_folder_beside(root_ / "pkg" / "__init__.py"), root_ / "pkg" / "zadodo" / "dist");
    EXPECT_FALSE(web_folder_beside(root_ / "assets" / "__init__.py").has_value());
    EXPECT_FALSE(web_folder_beside("/").has_value());
    EXPECT_FALSE(web_folder_beside("").has_value());
}

// ---- the server task

std::vector<std::string> lines_of(const std::string& text) {
    // Splits at '\n' and keeps empty lines in the middle, but a final newline adds no empty last
    // element. For example, "a\n\nb\n" gives {"a", "", "b"}, and empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // When no '\n' is left, end is npos, so end - start is huge and substr takes the rest of
        // the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Runs the server task on a runtime until it ends; its console lines.
std::string run_server_task(std::uint16_t port, const fs::path& folder,
                            std::unique_ptr<InterruptListener> interrupts = nullptr) {
    // Two worker threads; the task is also given this runtime's blocking executor.
    auto runtime = Runtime::create(2);
    EXPECT_TRUE(runtime.has_value());
    ::testing::internal::CaptureStdout();
    (*runtime)->run(run_dashboard_server(DashboardResult{}, make_server_state(), folder, ListenAddress{"127.0.0.1", port},
                                         (*runtime)->blocking(), default_limits(), nullptr, std::move(interrupts)));
    // Capture started before run, so every console line the task prints up to its end is collected
    // here.
    return ::testing::internal::GetCapturedStdout();
}

TEST(DashboardServerTask, PortInUseEndsTheTaskWithTheBindError) {
    asio::io_context io;
    // Port 0 lets the system pick a free loopback port. The acceptor keeps that port taken while
    // the task tries to bind it.
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = taken.local_endpoint().port();
    const std::vector<std::string> lines = lines_of(run_server_task(port, "zadodo/dist"));
    // The self-check's report on an empty result comes first.
    const std::string number = std::to_string(port);
    // Exactly the 13 expected lines are compared from the end, so the output must have at least 13
    // lines. Whatever comes before them is the self-check report.
    const std::vector<std::string> tail(lines.end() - 13, lines.end());
    const std::vector<std::string> expected{
        "🚀 Duzar web server starting on port " + number,
        "📁 Static files: zadodo/dist",
        "🌐 Available at: http://localhost:" + number,
        "📊 API Endpoints (Duzar):",
        "   - GET /api/health - Health check with uptime",
        "   - GET /api/endpoints - List of all API endpoints",
        "   - GET /api/dashboard-data - Full dashboard data",
        "   - GET /api/trades?side=long&limit=10&offset=0 - Trade data",
        "   - GET /api/performance-metrics - Performance metrics",
        "   - GET /api/equity-curve - Equity curve",
        "   - GET /api/drawdown-curve - Drawdown curve",
        "   - GET /api/monthly-returns - Monthly returns",
        "❌ Duzar server error: Address already in use (os error 98)",
    };
    EXPECT_EQ(tail, expected);
    EXPECT_TRUE(lines.front().starts_with("⚠️ Dashboard metrics self-check produced"));
}

TEST(DashboardServerTask, CtrlCStopsTheServer) {
    const EarlierHandler earlier;
    std::atomic<bool> stopped{false};
    // Ctrl+C until the task has ended: the first ones may come before the listener is in place.
    // When a bounded number has not ended it, it never ends: the process stops with the reason.
    constexpr int presses = 500;  // 20 ms apart: 10 s
    // Sends SIGINT to this process every 20 ms until the main thread sets stopped. stopped is
    // atomic because the two threads share it.
    std::thread presser([&] {
        for (int press = 0; press < presses && !stopped; ++press) {
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (stopped) return;
        std::fprintf(stderr, "Ctrl+C did not stop the server task: %d sent in 10 s\n", presses);
        std::abort();
    });
    // Port 0, so the task binds any free port and can only end through Ctrl+C.
    const std::string output = run_server_task(0, "zadodo/dist");
    // Set before join so that the presser's loop ends at its next check.
    stopped = true;
    presser.join();
    const std::vector<std::string> lines = lines_of(output);
    ASSERT_GE(lines.size(), 2u);
    // The task prints an empty line before its shutdown message.
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "👋 Shutdown signal received, stopping server...");
    // Several presses can arrive, and each may reach the earlier handler, so only a lower bound is
    // checked.
    EXPECT_GE(earlier_handler_calls.load(), 1);
    // The earlier handler is still the installed one after the task has ended.
    EXPECT_TRUE(EarlierHandler::installed());
}

// The signal is raised after the listener is installed but before the task exists. The task must
// still see it through the listener it is given and stop at once.
TEST(DashboardServerTask, ACtrlCBeforeTheTaskStartsReachesItThroughTheListenerHandedIn) {
    const EarlierHandler earlier;
    auto listener = InterruptListener::install();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    ::raise(SIGINT);
    const std::vector<std::string> lines = lines_of(run_server_task(0, "zadodo/dist", std::move(*listener)));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "👋 Shutdown signal received, stopping server...");
    // The single raise reached the earlier handler exactly once.
    EXPECT_EQ(earlier_handler_calls.load(), 1);
    EXPECT_TRUE(EarlierHandler::installed());  // the task has let the listener go
}

}  // namespace
}  // namespace vyr::dashboard

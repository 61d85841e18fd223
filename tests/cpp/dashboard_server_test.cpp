#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "dashboard/async_mutex.hpp"
#include "dashboard/server.hpp"
#include "dashboard/static_files.hpp"
#include "dashboard/web_folder.hpp"
#include "dashboard_http_support.hpp"

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using testing::make_request;
using testing::EarlierHandler;
using testing::earlier_handler_calls;
using testing::run_awaitable;

// A web folder in a fresh temporary directory (with a sub-folder and a link to the
// folder's parent besides), removed at the end.
class WebFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_ / "sub");
        write(folder_ / "sub" / "index.html", "<html>sub</html>");
        fs::create_symlink(root_, folder_ / "dir_out");
    }

    static void write(const fs::path& file, std::string_view text) { testing::TempWebFolder::write(file, text); }

    HttpResponse get(std::string_view target, http::verb method = http::verb::get) {
        const HttpRequest request = make_request(target, method, "gzip");
        return run_awaitable(serve_static(request, folder_, pool_.get_executor()));
    }

    const testing::TempWebFolder temp_;
    const fs::path& root_ = temp_.root;
    const fs::path& folder_ = temp_.folder;
    asio::thread_pool pool_{1};
};

void expect_fallback(const HttpResponse& response, std::string_view body) {
    EXPECT_EQ(response.result(), http::status::not_found);
    EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(response[http::field::cache_control], "no-store");
    EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(response.count(http::field::content_encoding), 0u);
    EXPECT_EQ(response.body(), body);
}

TEST(DashboardStaticPaths, RequestPathsStayInsideTheFolder) {
    struct Case {
        std::string_view request;
        std::optional<std::string_view> relative;
    };
    const Case cases[] = {
        {"/", "index.html"},
        {"/assets/app.js", "assets/app.js"},
        {"/sub/", "sub/index.html"},
        {"//assets/./app.js", "assets/app.js"},
        {"/a%20b.txt", "a b.txt"},
        {"/..", std::nullopt},
        {"/../secret.txt", std::nullopt},
        {"/assets/../../secret.txt", std::nullopt},
        {"/%2e%2e/secret.txt", std::nullopt},
        {"/%2E%2E%2Fsecret.txt", std::nullopt},
        {"/a%00b", std::nullopt},
        {"secret.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto relative = relative_file_path(c.request);
        if (!c.relative) {
            EXPECT_FALSE(relative.has_value()) << c.request;
        } else {
            ASSERT_TRUE(relative.has_value()) << c.request;
            EXPECT_EQ(relative->string(), *c.relative) << c.request;
        }
    }
}

TEST(DashboardStaticPaths, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("index.html"), "text/html");
    EXPECT_EQ(content_type_for("assets/app.JS"), "text/javascript");
    EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("data.bin"), "application/octet-stream");
    EXPECT_EQ(content_type_for("README"), "application/octet-stream");
}

TEST(DashboardStaticPaths, BuiltInPage) {
    const std::string_view page = builtin_index_page();
    EXPECT_EQ(page.size(), 449u);
    EXPECT_TRUE(page.starts_with("\n                            <html>\n"));
    EXPECT_TRUE(page.ends_with("</html>\n                            "));
}

TEST_F(WebFolder, ServesStoredFiles) {
    const HttpResponse root = get("/");
    EXPECT_EQ(root.result(), http::status::ok);
    EXPECT_EQ(root.body(), "<html>front</html>");
    const HttpResponse script = get("/assets/app.js?v=3");
    EXPECT_EQ(script.result(), http::status::ok);
    EXPECT_EQ(script[http::field::content_type], "text/javascript");
    EXPECT_EQ(script.body(), "console.log(1)");
    EXPECT_EQ(script.count(http::field::content_encoding), 0u);
    EXPECT_EQ(get("/sub/").body(), "<html>sub</html>");
    EXPECT_EQ(get("/sub").body(), "<html>sub</html>");
    EXPECT_EQ(get("/assets/app.js", http::verb::head).result(), http::status::ok);
    EXPECT_EQ(get("/assets/app.js", http::verb::post).result(), http::status::method_not_allowed);
}

TEST_F(WebFolder, PathsThatNameNoFileGetTheIndexWith404) {
    for (const std::string_view target : {"/trades", "/api/status", "/assets/", "/../secret.txt",
                                          "/%2e%2e/secret.txt", "/assets/../../secret.txt"}) {
        SCOPED_TRACE(std::string(target));
        expect_fallback(get(target), "<html>front</html>");
    }
}

TEST_F(WebFolder, BuiltInPageWhenIndexIsMissing) {
    fs::remove(folder_ / "index.html");
    expect_fallback(get("/trades"), builtin_index_page());
    expect_fallback(get("/"), builtin_index_page());
}

// Opens the FIFO's writing end whenever a reader waits on it: a server that
// opened the FIFO is released instead of hanging, and the test learns of it.
class FifoWatch {
public:
    explicit FifoWatch(fs::path fifo)
        : thread_([this, fifo = std::move(fifo)] {
              while (!stop_) {
                  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      ++readers_;
                      ::close(fd);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~FifoWatch() {
        stop_ = true;
        thread_.join();
    }
    int readers() const { return readers_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> readers_{0};
    std::thread thread_;
};

TEST_F(WebFolder, OnlyRegularFilesWhoseRealPathIsInside) {
    const FifoWatch watch(folder_ / "fifo");
    for (const std::string_view target : {"/link_out", "/dir_out/secret.txt", "/fifo", "/fifo/", "/dir_out/"}) {
        SCOPED_TRACE(std::string(target));
        expect_fallback(get(target), "<html>front</html>");
    }
    const HttpResponse inside = get("/link_in");
    EXPECT_EQ(inside.result(), http::status::ok);
    EXPECT_EQ(inside.body(), "console.log(1)");
    EXPECT_EQ(watch.readers(), 0);

    // The fallback page itself obeys the same rule.
    fs::remove(folder_ / "index.html");
    fs::create_symlink(root_ / "secret.txt", folder_ / "index.html");
    expect_fallback(get("/trades"), builtin_index_page());
    fs::remove(folder_ / "index.html");
    ASSERT_EQ(::mkfifo((folder_ / "index.html").c_str(), 0600), 0);
    const FifoWatch index_watch(folder_ / "index.html");
    expect_fallback(get("/trades"), builtin_index_page());
    EXPECT_EQ(index_watch.readers(), 0);
}

TEST_F(WebFolder, ServesTheFolderThroughALinkToIt) {
    const fs::path linked = root_ / "linked";
    fs::create_directory_symlink(folder_, linked);
    const HttpRequest request = make_request("/assets/app.js");
    const HttpResponse response = run_awaitable(serve_static(request, linked, pool_.get_executor()));
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), "console.log(1)");
}

TEST_F(WebFolder, ApplicationSendsApiPathsToTheRouterAndTheRestToTheFolder) {
    const DashboardApp app(build_api_router(make_server_state()), folder_, pool_.get_executor());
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

struct HostRow {
    std::string_view target;
    std::optional<std::string_view> host;  // nullopt: no Host field
    unsigned version;
    http::status status;
};

TEST_F(WebFolder, ApplicationChecksTheHostAndRoutesAbsoluteTargetsByPath) {
    const DashboardApp app(build_api_router(make_server_state()), folder_, pool_.get_executor());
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
        request.erase(http::field::host);
        if (row.host) request.set(http::field::host, *row.host);
        const HttpResponse response = run_awaitable(app.handle(request));
        EXPECT_EQ(response.result(), row.status);
        if (row.status == http::status::ok && row.target.ends_with("health")) {
            EXPECT_TRUE(response.body().str().starts_with("{\"status\":\"healthy\""));
        }
    }
    HttpRequest twice = make_request("/api/health");
    twice.insert(http::field::host, "localhost");
    EXPECT_EQ(run_awaitable(app.handle(twice)).result(), http::status::bad_request);
}

TEST_F(WebFolder, LooksUpCandidatesRelativeToTheWorkingDirectory) {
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

    fs::create_directories(root_ / "pkg" / "zadodo" / "dist");
    EXPECT_EQ(web_folder_beside(root_ / "pkg" / "__init__.py"), root_ / "pkg" / "zadodo" / "dist");
    EXPECT_FALSE(web_folder_beside(root_ / "assets" / "__init__.py").has_value());
    EXPECT_FALSE(web_folder_beside("/").has_value());
    EXPECT_FALSE(web_folder_beside("").has_value());
}

// ---- the asynchronous mutex

asio::awaitable<void> add_one_slowly(std::shared_ptr<AsyncMutex<int>> counter) {
    auto access = co_await counter->lock();
    const int seen = *access;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    *access = seen + 1;
}

TEST(DashboardAsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
    auto counter = AsyncMutex<int>::create(0);
    asio::thread_pool workers(4);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 200; ++i) done.push_back(asio::co_spawn(workers, add_one_slowly(counter), asio::use_future));
    for (auto& d : done) d.get();
    workers.join();
    const int total = run_awaitable([](std::shared_ptr<AsyncMutex<int>> m) -> asio::awaitable<int> {
        co_return *co_await m->lock();
    }(counter));
    EXPECT_EQ(total, 200);
}

asio::awaitable<void> take_in_turn(std::shared_ptr<AsyncMutex<std::vector<int>>> log, int who) {
    auto access = co_await log->lock();
    access->push_back(who);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(DashboardAsyncMutex, ServesWaitersInArrivalOrder) {
    auto log = AsyncMutex<std::vector<int>>::create();
    asio::io_context io;
    for (int who = 0; who < 5; ++who) asio::co_spawn(io, take_in_turn(log, who), asio::detached);
    io.run();
    const std::vector<int> order = run_awaitable([](std::shared_ptr<AsyncMutex<std::vector<int>>> m)
                                                     -> asio::awaitable<std::vector<int>> { co_return *co_await m->lock(); }(log));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

asio::awaitable<void> hold_forever(std::shared_ptr<AsyncMutex<int>> mutex) {
    auto access = co_await mutex->lock();
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_for(std::shared_ptr<AsyncMutex<int>> mutex) { auto access = co_await mutex->lock(); }

TEST(DashboardAsyncMutex, ShutdownReleasesParkedWaiters) {
    auto mutex = AsyncMutex<int>::create(0);
    {
        asio::io_context io;
        asio::co_spawn(io, hold_forever(mutex), asio::detached);
        asio::co_spawn(io, wait_for(mutex), asio::detached);
        asio::co_spawn(io, wait_for(mutex), asio::detached);
        // Runs what is ready: the holder takes the lock, the other two park behind it.
        while (io.poll() > 0) {
        }
        EXPECT_GT(mutex.use_count(), 1);
    }
    // Destroying the context dropped the holder; the parked waiters were handed on and dropped too.
    EXPECT_EQ(mutex.use_count(), 1);
}

// ---- Ctrl+C, runtime and server task

TEST(DashboardInterrupt, ListenerSeesCtrlCAndKeepsTheEarlierHandler) {
    const EarlierHandler earlier;
    asio::io_context io;
    {
        auto listener = InterruptListener::install(io.get_executor());
        ASSERT_TRUE(listener.has_value()) << listener.error();
        EXPECT_FALSE(EarlierHandler::installed());
        EXPECT_FALSE(InterruptListener::install(io.get_executor()).has_value());
        auto waited = asio::co_spawn(io, (*listener)->wait(), asio::use_future);
        ::raise(SIGINT);
        io.run();
        waited.get();
        EXPECT_EQ(earlier_handler_calls.load(), 1);
    }
    EXPECT_TRUE(EarlierHandler::installed());
    EXPECT_TRUE(InterruptListener::install(io.get_executor()).has_value());
}

TEST(DashboardRuntime, RunsATaskOnItsWorkers) {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    std::atomic<bool> ran{false};
    (*runtime)->run([](std::atomic<bool>& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
    }(ran));
    EXPECT_TRUE(ran.load());
    EXPECT_GE(default_worker_count(), 1u);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Runs the server task on a runtime until it ends; its console lines.
std::string run_server_task(std::uint16_t port, const fs::path& folder) {
    auto runtime = Runtime::create(2);
    EXPECT_TRUE(runtime.has_value());
    ::testing::internal::CaptureStdout();
    (*runtime)->run(run_dashboard_server(DashboardResult{}, make_server_state(), folder, ListenAddress{"127.0.0.1", port},
                                         (*runtime)->blocking()));
    return ::testing::internal::GetCapturedStdout();
}

TEST(DashboardServerTask, PortInUseEndsTheTaskWithTheBindError) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = taken.local_endpoint().port();
    const std::vector<std::string> lines = lines_of(run_server_task(port, "zadodo/dist"));
    // The self-check's report on an empty result comes first.
    const std::string number = std::to_string(port);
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
    std::thread presser([&] {
        while (!stopped) {
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string output = run_server_task(0, "zadodo/dist");
    stopped = true;
    presser.join();
    const std::vector<std::string> lines = lines_of(output);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "👋 Shutdown signal received, stopping server...");
    EXPECT_GE(earlier_handler_calls.load(), 1);
    EXPECT_TRUE(EarlierHandler::installed());
}

}  // namespace
}  // namespace vyr::dashboard

// The HTTP toolkit's pieces in memory: static files, the asynchronous mutex, the
// connection table, Ctrl+C and the runtime.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http/answer_memory.hpp"
#include "http/async_mutex.hpp"
#include "http/compression.hpp"
#include "http/runtime.hpp"
#include "http/session.hpp"
#include "http/static_files.hpp"
#include "http_test_support.hpp"
#include "kernel_call_seams.hpp"

namespace vyr::http {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using testing::EarlierHandler;
using testing::earlier_handler_calls;
using testing::expect_fallback;
using testing::make_request;
using testing::run_awaitable;

// The page served when the folder has no index.html.
constexpr std::string_view fallback_page = "<html>fallback</html>";

// A web folder in a fresh temporary directory (with a sub-folder and a link to the
// folder's parent besides), removed at the end.
class HttpStaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_ / "sub");
        write(folder_ / "sub" / "index.html", "<html>sub</html>");
        fs::create_symlink(root_, folder_ / "dir_out");
    }

    static void write(const fs::path& file, std::string_view text) { testing::TempWebFolder::write(file, text); }

    HttpResponse get(std::string_view target, http::verb method = http::verb::get) {
        const HttpRequest request = make_request(target, method, "gzip");
        return run_awaitable(serve_static(request, folder_, pool_.get_executor(), fallback_page));
    }

    const testing::TempWebFolder temp_;
    const fs::path& root_ = temp_.root;
    const fs::path& folder_ = temp_.folder;
    asio::thread_pool pool_{1};
};

TEST(HttpStaticPaths, RequestPathsStayInsideTheFolder) {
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

TEST(HttpStaticPaths, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("index.html"), "text/html");
    EXPECT_EQ(content_type_for("assets/app.JS"), "text/javascript");
    EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("data.bin"), "application/octet-stream");
    EXPECT_EQ(content_type_for("README"), "application/octet-stream");
}

TEST_F(HttpStaticFiles, ServesStoredFiles) {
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

TEST_F(HttpStaticFiles, PathsThatNameNoFileGetTheIndexWith404) {
    for (const std::string_view target : {"/trades", "/api/status", "/assets/", "/../secret.txt",
                                          "/%2e%2e/secret.txt", "/assets/../../secret.txt"}) {
        SCOPED_TRACE(std::string(target));
        expect_fallback(get(target), "<html>front</html>");
    }
}

TEST_F(HttpStaticFiles, FallbackPageWhenIndexIsMissing) {
    fs::remove(folder_ / "index.html");
    expect_fallback(get("/trades"), fallback_page);
    expect_fallback(get("/"), fallback_page);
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

TEST_F(HttpStaticFiles, OnlyRegularFilesWhoseRealPathIsInside) {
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
    expect_fallback(get("/trades"), fallback_page);
    fs::remove(folder_ / "index.html");
    ASSERT_EQ(::mkfifo((folder_ / "index.html").c_str(), 0600), 0);
    const FifoWatch index_watch(folder_ / "index.html");
    expect_fallback(get("/trades"), fallback_page);
    EXPECT_EQ(index_watch.readers(), 0);
}

// A read of the folder that fails for want of descriptors or memory may work a moment later:
// 503, as the server's other 503s, never a page that says the file is missing. Any other
// failure is a file not served, and gets the fallback as before.
TEST_F(HttpStaticFiles, AReadShortOfDescriptorsOrMemoryIsUnavailableNotMissing) {
    struct FailedOpen {
        std::string_view target;
        const char* file;      // whose open fails
        int error;
        std::string_view fallback;  // the page served with 404; empty: 503
    };
    for (const FailedOpen& failed : {
             FailedOpen{"/assets/app.js", "assets/app.js", EMFILE, {}},  // the fallback's read would work
             FailedOpen{"/index.html", "index.html", ENFILE, {}},
             FailedOpen{"/trades", "index.html", ENOMEM, {}},  // the fallback's own read
             FailedOpen{"/assets/app.js", "assets/app.js", EACCES, "<html>front</html>"},
             FailedOpen{"/trades", "index.html", EIO, fallback_page},
         }) {
        SCOPED_TRACE(std::string(failed.target) + ", " + std::strerror(failed.error));
        const testing::FailingOpen failing(fs::canonical(folder_ / failed.file).string(), failed.error);
        const HttpResponse response = get(failed.target);
        if (!failed.fallback.empty()) {
            expect_fallback(response, failed.fallback);
            continue;
        }
        EXPECT_EQ(response.result(), http::status::service_unavailable);
        EXPECT_EQ(response[http::field::connection], "close");
        EXPECT_EQ(response.body(), "");
    }
    EXPECT_EQ(get("/").body(), "<html>front</html>");
}

TEST_F(HttpStaticFiles, ServesTheFolderThroughALinkToIt) {
    const fs::path linked = root_ / "linked";
    fs::create_directory_symlink(folder_, linked);
    const HttpRequest request = make_request("/assets/app.js");
    const HttpResponse response =
        run_awaitable(serve_static(request, linked, pool_.get_executor(), fallback_page));
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), "console.log(1)");
}

// ---- the asynchronous mutex

asio::awaitable<void> add_one_slowly(std::shared_ptr<AsyncMutex<int>> counter) {
    auto access = co_await counter->lock();
    const int seen = *access;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    *access = seen + 1;
}

TEST(HttpAsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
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

TEST(HttpAsyncMutex, ServesWaitersInArrivalOrder) {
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

TEST(HttpAsyncMutex, ShutdownReleasesParkedWaiters) {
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

// A body counts from its build until its last holder lets it go; over the budget a
// build waits until bodies go, and gives up when told to stop.
TEST(HttpAnswerMemory, CountsBodiesWhileTheyLiveAndHoldsBuildsOverBudget) {
    const auto memory = AnswerMemory::create(1000);
    std::optional<SharedText> body = memory->keep(MappedBuffer(std::string(800, 'x')));
    std::optional<SharedText> copy = *body;  // a connection sending the cached answer
    EXPECT_GE(memory->held(), 800u);
    body.reset();
    EXPECT_GE(memory->held(), 800u);
    const std::atomic<bool> go_on{false};
    EXPECT_TRUE(run_awaitable(memory->room(go_on)));
    const SharedText second = memory->keep(MappedBuffer(std::string(800, 'y')));
    asio::io_context io;
    auto waiting = asio::co_spawn(io, memory->room(go_on), asio::use_future);
    // Handler by handler: the build looks at the budget and pauses; the end of its pause,
    // the one handler left, has it look again; it still waits.
    io.poll();
    ASSERT_EQ(io.run_one(), 1u);
    io.poll();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(io.stopped());
    copy.reset();
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_GE(memory->held(), 800u);
    const std::atomic<bool> stop{true};
    const SharedText third = memory->keep(MappedBuffer(std::string(800, 'z')));
    EXPECT_FALSE(run_awaitable(memory->room(stop)));
}

// As a host process's own frees can: after a mapped block of 24 MiB is freed, the C
// library keeps blocks up to that size in its pools, and a thread's pool never shrinks.
void raise_c_library_mapping_threshold() {
    void* block = std::malloc(std::size_t{24} << 20);
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
}

// Whether the page holding `address` is mapped in the process.
bool page_mapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    const auto start = reinterpret_cast<std::uintptr_t>(address) / page * page;
    return ::mincore(reinterpret_cast<void*>(start), 1, &resident) == 0 || errno != ENOMEM;
}

// A large body's memory goes back to the system when its last holder lets it go,
// whichever thread built it: the written text and every coding's output.
TEST(HttpAnswerMemory, LargeBodyGoesBackToTheSystemWithItsLastHolder) {
    if (!storage_mapping_enabled) GTEST_SKIP() << "storage uses operator new under AddressSanitizer";
    raise_c_library_mapping_threshold();
    std::string text(3 << 20, '\0');
    std::uint64_t state = 7;
    for (char& c : text) {  // incompressible, so that every coding's output is large
        state = state * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<char>(state >> 56);
    }
    for (const ContentCoding coding : {ContentCoding::Identity, ContentCoding::Gzip, ContentCoding::Deflate,
                                       ContentCoding::Brotli, ContentCoding::Zstd}) {
        SCOPED_TRACE(std::string(coding_name(coding)));
        const auto memory = AnswerMemory::create(default_answer_bytes);
        std::optional<SharedText> body;
        std::thread([&] {
            auto built = encode_body(coding, text);
            ASSERT_TRUE(built.has_value());
            built->shrink_to_fit();
            body = memory->keep(std::move(*built));
        }).join();
        ASSERT_TRUE(body.has_value());
        ASSERT_GE(body->size(), std::size_t{1} << 20);
        const void* start = body->str().data();
        std::optional<SharedText> copy = *body;
        body.reset();
        EXPECT_TRUE(page_mapped(start));
        copy.reset();
        EXPECT_FALSE(page_mapped(start));
        EXPECT_EQ(memory->held(), 0u);
    }
}

// ---- Ctrl+C and the runtime

TEST(HttpInterrupt, ListenerSeesCtrlCAndKeepsTheEarlierHandler) {
    const EarlierHandler earlier;
    asio::io_context io;
    {
        auto listener = InterruptListener::install();
        ASSERT_TRUE(listener.has_value()) << listener.error();
        EXPECT_FALSE(EarlierHandler::installed());
        EXPECT_FALSE(InterruptListener::install().has_value());
        auto waited = asio::co_spawn(io, (*listener)->wait(), asio::use_future);
        ::raise(SIGINT);
        io.run();
        waited.get();
        EXPECT_EQ(earlier_handler_calls.load(), 1);
    }
    EXPECT_TRUE(EarlierHandler::installed());
    EXPECT_TRUE(InterruptListener::install().has_value());
}

// An earlier handler that takes its time before it counts the signal.
extern "C" void slow_earlier_handler(int signal) {
    const timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
    testing::earlier_handler(signal);
}

TEST(HttpInterrupt, TheEarlierHandlerHasSeenCtrlCWhenTheListenerWakes) {
    const EarlierHandler earlier(&slow_earlier_handler);
    asio::io_context io;
    auto listener = InterruptListener::install();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    auto seen = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            co_await (*listener)->wait();
            co_return earlier_handler_calls.load();
        },
        asio::use_future);
    // The signal is handled on the thread that raises it, while this one waits for it.
    std::thread signaller([] { ::raise(SIGINT); });
    io.run();
    signaller.join();
    EXPECT_EQ(seen.get(), 1);
}

bool ctrl_c_ignored() {
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

TEST(HttpInterrupt, WhereCtrlCIsIgnoredTheListenerLeavesItSo) {
    const EarlierHandler ignoring(SIG_IGN);
    asio::io_context io;
    {
        auto listener = InterruptListener::install();
        ASSERT_TRUE(listener.has_value()) << listener.error();
        EXPECT_TRUE(ctrl_c_ignored());
        auto waited = asio::co_spawn(io, (*listener)->wait(), asio::use_future);
        ::raise(SIGINT);
        io.poll();
        EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        (*listener)->trigger();
        io.run();
        waited.get();
    }
    EXPECT_TRUE(ctrl_c_ignored());
}

TEST(HttpRuntime, RunsATaskOnItsWorkers) {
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

}  // namespace
}  // namespace vyr::http

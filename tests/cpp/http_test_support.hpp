// Shared by the HTTP and the dashboard server tests: requests in memory, answers awaited on an
// io_context, a temporary web folder and a Ctrl+C handler of the test's own.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "dashboard/records.hpp"
#include "http/message.hpp"

namespace vyr::testing {

// Runs the awaitable to its end on a fresh single-threaded io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

// An HTTP/1.1 request for localhost.
inline http::HttpRequest make_request(std::string_view target, boost::beast::http::verb method = boost::beast::http::verb::get,
                                std::string_view accept_encoding = {}) {
    http::HttpRequest request{method, target, 11};
    request.set(boost::beast::http::field::host, "localhost:8000");
    if (!accept_encoding.empty()) request.set(boost::beast::http::field::accept_encoding, accept_encoding);
    return request;
}

// The i-th trade of a sample dashboard: id i + 1, open for half an hour from the
// i-th hour after 1'700'000'000, closed by "Signal".
inline dashboard::ExtendedTradeInfo hourly_trade(int i, std::string side) {
    dashboard::ExtendedTradeInfo trade;
    trade.trade_id = i + 1;
    trade.open_time = 1'700'000'000 + i * 3600;
    trade.close_time = trade.open_time + 1800;
    trade.side = std::move(side);
    trade.exit_reason = "Signal";
    return trade;
}

// The body without its trailing "timestamp":<digits>} (the one part that follows the clock).
inline std::string without_timestamp(std::string_view body) {
    const std::size_t at = body.rfind(",\"timestamp\":");
    return std::string(at == std::string_view::npos ? body : body.substr(0, at));
}

// A fresh temporary directory holding a web folder "dist" (index.html,
// assets/app.js, a link to that file, a link out to secret.txt beside the
// folder, and a FIFO), removed when it goes.
class TempWebFolder {
public:
    TempWebFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-web-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        root = pattern;
        folder = root / "dist";
        std::filesystem::create_directories(folder / "assets");
        write(folder / "index.html", "<html>front</html>");
        write(folder / "assets" / "app.js", "console.log(1)");
        write(root / "secret.txt", "outside");
        std::filesystem::create_symlink(root / "secret.txt", folder / "link_out");
        std::filesystem::create_symlink("assets/app.js", folder / "link_in");
        if (::mkfifo((folder / "fifo").c_str(), 0600) != 0) fail("mkfifo");
    }
    ~TempWebFolder() { std::filesystem::remove_all(root); }
    TempWebFolder(const TempWebFolder&) = delete;
    TempWebFolder& operator=(const TempWebFolder&) = delete;

    static void write(const std::filesystem::path& file, std::string_view text) { std::ofstream(file) << text; }

    std::filesystem::path root;
    std::filesystem::path folder;

private:
    [[noreturn]] static void fail(const char* what) {
        throw std::filesystem::filesystem_error(what, std::error_code(errno, std::system_category()));
    }
};

// The page served for a path that names no file: the given index page with 404, never cached.
inline void expect_fallback(const http::HttpResponse& response, std::string_view body) {
    namespace beast_http = boost::beast::http;
    EXPECT_EQ(response.result(), beast_http::status::not_found);
    EXPECT_EQ(response[beast_http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(response[beast_http::field::cache_control], "no-store");
    EXPECT_EQ(response.count(beast_http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(response.count(beast_http::field::content_encoding), 0u);
    EXPECT_EQ(response.body(), body);
}

inline std::atomic<int> earlier_handler_calls{0};
extern "C" inline void earlier_handler(int) { ++earlier_handler_calls; }

// Installs earlier_handler (or another) for the test's length, so that Ctrl+C sent
// to the test process never ends it, and restores the old action after.
class EarlierHandler {
public:
    explicit EarlierHandler(void (*handler)(int) = &earlier_handler) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &saved_);
        earlier_handler_calls = 0;
    }
    ~EarlierHandler() { ::sigaction(SIGINT, &saved_, nullptr); }
    EarlierHandler(const EarlierHandler&) = delete;
    EarlierHandler& operator=(const EarlierHandler&) = delete;

    static bool installed() {
        struct sigaction current {};
        ::sigaction(SIGINT, nullptr, &current);
        return current.sa_handler == &earlier_handler;
    }

private:
    struct sigaction saved_ {};
};

}  // namespace vyr::testing

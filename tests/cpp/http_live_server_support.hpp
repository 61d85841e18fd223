// Shared by the tests of the HTTP server over real sockets on loopback, serving a
// dashboard: a client whose every read has a timeout, so nothing can hang, and a
// fixture that runs the server in a thread of its own and stops it with Ctrl+C.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/server.hpp"
#include "http_test_support.hpp"

namespace vyr::dashboard::live_server {

namespace fs = std::filesystem;
using namespace vyr::http;
using testing::EarlierHandler;

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A blocking client socket whose reads give up after a few seconds (or `patience`
// seconds); a small receive buffer makes the server's writes wait for its reads.
class Client {
public:
    explicit Client(std::uint16_t port, int receive_buffer = 0, long patience_seconds = 5, bool connect_now = true)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
        const timeval patience{patience_seconds, 0};
        patience_ = std::chrono::seconds(patience_seconds);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (connect_now) connect();
    }
    bool connect() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        return connected_;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next answer (its body by Content-Length, none for HEAD); nullopt when the
    // connection ends or stays silent first.
    std::optional<Answer> answer(bool head = false) {
        std::size_t header_end;
        while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!receive()) return std::nullopt;
        }
        Answer answer;
        const std::string header = pending_.substr(0, header_end);
        pending_.erase(0, header_end + 4);
        std::size_t line_end = header.find("\r\n");
        answer.status = std::atoi(header.substr(9, 3).c_str());
        while (line_end != std::string::npos) {
            const std::size_t next = header.find("\r\n", line_end + 2);
            const std::string line = header.substr(line_end + 2, next - line_end - 2);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            answer.headers[name] = line.substr(colon + 2);
            line_end = next;
        }
        const std::string length_text = answer.header("content-length");
        const std::size_t length = length_text.empty() || head ? 0 : std::stoul(length_text);
        while (pending_.size() < length) {
            if (!receive()) return std::nullopt;
        }
        answer.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return answer;
    }

    // Reads no faster than a chunk per `pause` from now on.
    void pace(std::chrono::milliseconds pause) { pause_ = pause; }
    // Bytes received so far.
    std::size_t received() const { return received_; }
    // Takes at most `most` of the bytes that have arrived, without waiting, for answer() to read.
    void take_arrived(std::size_t most) {
        for (char chunk[16384]; most > 0;) {
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, most), MSG_DONTWAIT);
            if (n <= 0) return;
            pending_.append(chunk, static_cast<std::size_t>(n));
            received_ += static_cast<std::size_t>(n);
            most -= static_cast<std::size_t>(n);
        }
    }

    // Waits for the first bytes of an answer; false when none come.
    bool answer_begins() { return !pending_.empty() || receive(); }

    // The server's end of this connection (the server runs in this process); -1 when not found.
    int server_end() const {
        sockaddr_in mine{};
        socklen_t size = sizeof mine;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size);
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(entry.path().filename().c_str());
            sockaddr_in peer{};
            size = sizeof peer;
            if (fd != fd_ && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
                peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
                return fd;
            }
        }
        return -1;
    }

    // Whether the server ends the connection (its end of stream, or a reset) before the
    // patience runs out; nothing is read, and bytes before the end wait to be.
    bool ended_by_server() { return end_events() != 0; }
    // Whether the server resets the connection before the patience runs out; nothing is read.
    bool reset_by_server() { return (end_events() & POLLERR) != 0; }

    // Bytes that have arrived and wait unread in the socket.
    std::size_t unread() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Ends the sending side (a half-close): the server sees the end of the stream.
    bool finish_sending() { return ::shutdown(fd_, SHUT_WR) == 0; }

    std::optional<Answer> ask(std::string_view request) {
        if (!send(request)) return std::nullopt;
        return answer();
    }

    // Whether the server ends the connection (end of stream or reset) before the
    // read gives up; bytes that arrive meanwhile are dropped.
    bool closed_by_server() {
        for (;;) {
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    short end_events() {
        pollfd watched{fd_, POLLRDHUP, 0};
        return ::poll(&watched, 1, static_cast<int>(patience_.count())) == 1 ? watched.revents : 0;
    }

    bool receive() {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        return true;
    }

    int fd_;
    std::uint16_t port_;
    bool connected_ = false;
    std::string pending_;
    std::chrono::milliseconds pause_{0};
    std::chrono::milliseconds patience_{0};
    std::atomic<std::size_t> received_{0};
};

inline std::string get(std::string_view target, std::string_view extra_headers = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

// Whether the health check, asked on the client's connection, answers 200.
inline bool healthy(Client& client) {
    const auto answer = client.ask(get("/api/health"));
    return answer.has_value() && answer->status == 200;
}

// Trades with intrabar paths: 200 make a dashboard-data answer of a few hundred kilobytes.
inline DashboardResult sample_dashboard(int trades = 200) {
    DashboardResult result;
    for (int i = 0; i < trades; ++i) {
        ExtendedTradeInfo trade = testing::hourly_trade(i, i % 2 == 0 ? "long" : "short");
        std::vector<IntrabarPoint> path;
        for (int k = 0; k < 30; ++k) path.push_back({trade.open_time + k * 60, 100.0 + i + k * 0.01, 0.5, 0.25, 0.75});
        trade.intrabar_data = std::move(path);
        result.extended_trades.push_back(std::move(trade));
    }
    return result;
}

// A web folder with links in and out and a FIFO, served on a loopback port in a
// thread of its own; stopped with Ctrl+C at the end of the test.
class HttpLiveServer : public ::testing::Test {
protected:
    void SetUp() override { fs::create_symlink("/etc/passwd", folder_ / "passwd"); }

    void TearDown() override { stop(); }

    // False, with a failure, when the server does not start: the caller ends the test.
    [[nodiscard]] bool start(ServerLimits limits = default_limits(), std::shared_ptr<BuildGate> builds = nullptr,
                             int trades = 200, std::size_t workers = 2) {
        // The server binds a port the system chooses and reports it.
        const auto bound = std::make_shared<std::promise<std::uint16_t>>();
        std::future<std::uint16_t> port = bound->get_future();
        server_ = std::thread([this, limits, builds, trades, workers, bound] {
            auto runtime = Runtime::create(workers);
            if (runtime) {
                (*runtime)->run(run_dashboard_server(sample_dashboard(trades), make_server_state(), folder_,
                                                     ListenAddress{"127.0.0.1", 0}, (*runtime)->blocking(),
                                                     limits, builds, nullptr,
                                                     [bound](std::uint16_t chosen) { bound->set_value(chosen); }));
            }
            ended_ = true;
        });
        for (int attempt = 0; attempt < 500 && !ended_; ++attempt) {
            if (port.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
                port_ = port.get();
                return true;
            }
        }
        ADD_FAILURE() << "the server did not start";
        return false;
    }

    // Ctrl+C until the server task has ended (the first may come before its listener).
    void stop() {
        if (!server_.joinable()) return;
        for (int attempt = 0; attempt < 1500 && !ended_; ++attempt) {
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended_) {
            // Its thread would never join: the process stops with the reason.
            std::fprintf(stderr, "Ctrl+C did not end the server: 1500 sent in 30 s\n");
            std::abort();
        }
        server_.join();
        ended_ = false;
    }

    const EarlierHandler earlier_;
    const testing::TempWebFolder temp_;
    const fs::path& folder_ = temp_.folder;
    std::uint16_t port_ = 0;
    std::atomic<bool> ended_{false};
    std::thread server_;
};

// Whether `done` holds within a few seconds, looked at every millisecond.
template <class Done>
inline bool eventually(Done done) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Waits (a bounded while) until the gate holds this many waiting builds.
inline bool waiting_builds(const BuildGate& gate, std::size_t count) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (gate.waiting() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sends a request for a build and waits until it is queued at the gate behind `ahead` others.
inline void queue_build(Client& client, int limit, const BuildGate& gate, std::size_t ahead) {
    ASSERT_TRUE(client.send(get("/api/trades?limit=" + std::to_string(limit))));
    ASSERT_TRUE(waiting_builds(gate, ahead + 1));
}

// `count` more clients, each with a request for a build queued at the gate behind those
// before it (a page of as many trades as its place in line).
inline void queue_builds(std::vector<std::unique_ptr<Client>>& queued, std::uint16_t port, const BuildGate& gate,
                         int count) {
    for (int i = 0; i < count; ++i) {
        queued.push_back(std::make_unique<Client>(port));
        queue_build(*queued.back(), static_cast<int>(queued.size()), gate, queued.size() - 1);
    }
}

}  // namespace vyr::dashboard::live_server

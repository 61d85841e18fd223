// The HTTP server over real sockets on loopback, serving a dashboard: malformed
// requests, the Host and Origin checks, the web folder's links and FIFOs, the
// connection cap and the header timeout. Every client read has a timeout, so nothing here can hang.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/address_sanitizer.hpp"
#include "dashboard/server.hpp"
#include "http/kernel_view.hpp"
#include "http_test_support.hpp"
#include "kernel_call_seams.hpp"

namespace vyr::dashboard {
namespace {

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

    // Whether the server resets the connection before the patience runs out; nothing is read.
    bool reset_by_server() {
        pollfd watched{fd_, POLLRDHUP, 0};
        return ::poll(&watched, 1, static_cast<int>(patience_.count())) == 1 && (watched.revents & POLLERR) != 0;
    }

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

std::string get(std::string_view target, std::string_view extra_headers = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

// Whether the health check, asked on the client's connection, answers 200.
bool healthy(Client& client) {
    const auto answer = client.ask(get("/api/health"));
    return answer.has_value() && answer->status == 200;
}

// Trades with intrabar paths: 200 make a dashboard-data answer of a few hundred kilobytes.
DashboardResult sample_dashboard(int trades = 200) {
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

struct MalformedCase {
    std::string name;
    std::string bytes;
    int status;
};

TEST_F(HttpLiveServer, MalformedRequestsGetTheirStatusBeforeTheClose) {
    ASSERT_TRUE(start());
    const std::string long_target(9000, 'a');
    const std::string huge_target(40000, 'a');
    const MalformedCase cases[] = {
        {"request line", "GARBAGE\r\n\r\n", 400},
        {"method", "G@T / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"version", "GET / HTTQ/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"header", "GET / HTTP/1.1\r\nHost: localhost\r\nno colon here\r\n\r\n", 400},
        {"chunk", "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
        {"length then chunked", "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked then length", "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {"coding not chunked", "GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"two lengths", "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
        {"long target", "GET /" + long_target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
        {"huge target", "GET /" + huge_target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
        {"long field", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
        {"huge field", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431},
        {"body", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"chunked body", "POST /api/health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        ASSERT_TRUE(client.connected());
        const auto answer = client.ask(c.bytes);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
    }
    // Neither an empty body nor HTTP/1.0 without Host is malformed; the connection stays.
    Client client(port_);
    for (const std::string_view request :
         {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
          "GET /api/health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
          "GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
        const auto answer = client.ask(request);
        ASSERT_TRUE(answer.has_value()) << request;
        EXPECT_EQ(answer->status, 200) << request;
    }
}

TEST_F(HttpLiveServer, BodiesUpToTheLimitAreRead) {
    ServerLimits limits = default_limits();
    limits.max_body = 5;
    ASSERT_TRUE(start(limits));
    Client client(port_);
    const auto within = client.ask("GET /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(within->status, 200);
    const auto over = client.ask("GET /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nhello!");
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->status, 413);
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(HttpLiveServer, HostOriginAbsoluteTargetsAndVary) {
    ASSERT_TRUE(start());
    Client client(port_);
    const std::string port = std::to_string(port_);
    auto ask = [&](const std::string& request) {
        auto answer = client.ask(request);
        EXPECT_TRUE(answer.has_value()) << request;
        return answer.value_or(Answer{});
    };

    EXPECT_EQ(ask("GET /api/health HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n").status, 403);
    EXPECT_EQ(ask("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
    EXPECT_EQ(ask("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n").status, 200);

    const Answer absolute = ask("GET http://127.0.0.1:" + port + "/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(absolute.status, 200);
    EXPECT_TRUE(absolute.body.starts_with("{\"status\":\"healthy\"")) << absolute.body;
    EXPECT_EQ(ask("GET http://evil.example/api/health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 403);

    const Answer foreign = ask(get("/api/trades?limit=1", "Origin: http://evil.example\r\n"));
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
    const std::string page = "http://localhost:" + port;
    const Answer local = ask(get("/api/trades?limit=1", "Origin: " + page + "\r\n"));
    EXPECT_EQ(local.header("access-control-allow-origin"), page);

    for (const std::string_view encoding : {"", "gzip", "br", "zstd"}) {
        SCOPED_TRACE(std::string(encoding));
        const Answer answer = ask(get("/api/dashboard-data", "Accept-Encoding: " + std::string(encoding) + "\r\n"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("vary"), "origin, accept-encoding");
        EXPECT_EQ(answer.headers.count("content-encoding"), encoding.empty() ? 0u : 1u);
    }
}

TEST_F(HttpLiveServer, ServesNoTraversalLinkOutOrFifo) {
    ASSERT_TRUE(start());
    Client client(port_);
    auto expect_index = [&](const std::string& target) {
        const auto answer = client.ask(get(target));
        ASSERT_TRUE(answer.has_value()) << target;
        EXPECT_EQ(answer->status, 404) << target;
        EXPECT_EQ(answer->body, "<html>front</html>") << target;
    };
    // Every spelling of "..": plain, escaped and half escaped, with plain and escaped slashes.
    const std::string dots[] = {"..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%2E%2e"};
    const std::string slashes[] = {"/", "%2f", "%2F"};
    struct Start {
        std::string path;
        int depth;  // steps up to the folder's parent, where secret.txt lies
    };
    const Start starts[] = {{"/", 1}, {"/assets/", 2}, {"//", 1}};
    int asked = 0;
    for (const Start& start : starts) {
        for (const std::string& dot : dots) {
            for (const std::string& slash : slashes) {
                std::string target = start.path;
                for (int step = 0; step < start.depth; ++step) target += dot + slash;
                expect_index(target + "secret.txt");
                ++asked;
            }
        }
    }
    EXPECT_EQ(asked, 54);

    expect_index("/link_out");
    expect_index("/passwd");
    // A FIFO is never opened: eight requests for it leave the file threads free.
    for (int i = 0; i < 8; ++i) expect_index("/fifo");
    const auto inside = client.ask(get("/link_in"));
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->status, 200);
    EXPECT_EQ(inside->body, "console.log(1)");
}

TEST_F(HttpLiveServer, IdleConnectionsOverTheCapMakeRoomForNewOnes) {
    ServerLimits limits = default_limits();
    limits.max_connections = 4;
    ASSERT_TRUE(start(limits));
    // Four connections that have been answered once and now sit idle.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(idle.back()->ask(get("/api/health")).has_value());
    }
    Client newcomer(port_);
    const auto answer = newcomer.ask(get("/api/health"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    // One idle connection was closed for it (which one, the table's own test shows); the others still work.
    int working = 0;
    for (auto& client : idle) working += healthy(*client);
    EXPECT_EQ(working, 3);
}

// Whether `done` holds within a few seconds, looked at every millisecond.
template <class Done>
bool eventually(Done done) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Clients that pipeline requests and never read hold no newcomer back, even with whole
// requests waiting in their sockets behind answers they do not take.
TEST_F(HttpLiveServer, ClientsThatSendWithoutReadingHoldNoNewcomerBack) {
    ServerLimits limits = default_limits();
    limits.max_connections = 4;
    ASSERT_TRUE(start(limits, nullptr, 13));
    // An answer small enough to go out in one write, too large for the kernel to take
    // whole from a client that reads nothing.
    Client reader(port_);
    const auto sample = reader.ask(get("/api/dashboard-data"));
    ASSERT_TRUE(sample.has_value());
    ASSERT_GT(sample->body.size(), 32u * 1024);
    ASSERT_LT(sample->body.size(), 64u * 1024);
    const std::string padding = "X-Padding: " + std::string(2000, 'p') + "\r\n";
    std::string pipeline;
    for (int i = 0; i < 40; ++i) pipeline += get("/api/dashboard-data", padding);
    std::vector<std::unique_ptr<Client>> greedy;
    for (int i = 0; i < 6; ++i) {
        greedy.push_back(std::make_unique<Client>(port_, 4096));
        greedy.back()->send(pipeline);  // and never read
    }
    ASSERT_TRUE(eventually([&] { return greedy.back()->unread() > 0; }));  // the last one is being answered
    Client newcomer(port_);
    EXPECT_TRUE(healthy(newcomer));
}

// Waits (a bounded while) until the gate holds this many waiting builds.
bool waiting_builds(const BuildGate& gate, std::size_t count) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (gate.waiting() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sends a request for a build and waits until it is queued at the gate behind `ahead` others.
void queue_build(Client& client, int limit, const BuildGate& gate, std::size_t ahead) {
    ASSERT_TRUE(client.send(get("/api/trades?limit=" + std::to_string(limit))));
    ASSERT_TRUE(waiting_builds(gate, ahead + 1));
}

void expect_trades_page(Client& client, int limit) {
    const auto answer = client.answer();
    ASSERT_TRUE(answer.has_value()) << limit;
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"limit\":" + std::to_string(limit)), std::string::npos);
}

// A request waiting for its build goes for a newcomer only when no other connection
// can, and is answered 503 rather than dropped; an idle connection goes before it.
TEST_F(HttpLiveServer, AQueuedRequestMakesRoomOnlyWhenNoOtherCanAndIsAnswered) {
    ServerLimits limits = default_limits();
    limits.max_connections = 3;
    limits.reader_stall = std::chrono::milliseconds(300);
    const auto gate = BuildGate::create(1);
    std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));  // a long build elsewhere
    ASSERT_TRUE(start(limits, gate));
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(std::make_unique<Client>(port_));
        queue_build(*queued.back(), i + 1, *gate, queued.size() - 1);
    }
    Client idle(port_);
    ASSERT_TRUE(healthy(idle));
    queued.push_back(std::make_unique<Client>(port_));
    queue_build(*queued.back(), 3, *gate, 2);
    EXPECT_TRUE(idle.closed_by_server());

    Client newcomer(port_);
    EXPECT_TRUE(healthy(newcomer));  // while the builds still wait
    const auto refused = queued[0]->answer();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("connection"), "close");
    taken.reset();
    for (int i = 1; i < 3; ++i) expect_trades_page(*queued[static_cast<std::size_t>(i)], i + 1);
}

// Connections that send nothing, or only part of a head, make room: however many
// come, the queued requests stay, and a newcomer gets in.
TEST_F(HttpLiveServer, SilentConnectionsAtTheCapNeverCrowdOutQueuedRequests) {
    ServerLimits limits = default_limits();
    limits.max_connections = 8;
    const auto gate = BuildGate::create(1);
    std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));
    ASSERT_TRUE(start(limits, gate));
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<Client>(port_));
        queue_build(*queued.back(), i + 1, *gate, queued.size() - 1);
    }
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 4 * 8; ++i) {
        silent.push_back(std::make_unique<Client>(port_));
        if (i % 2 == 1) {
            ASSERT_TRUE(silent.back()->send("GET /api/health HTTP/1.1\r\nHost: loc"));  // a head begun
        }
    }
    Client newcomer(port_);
    const auto health = newcomer.ask(get("/api/health"));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    taken.reset();
    for (int i = 0; i < 3; ++i) expect_trades_page(*queued[static_cast<std::size_t>(i)], i + 1);
}

// The end of a client's stream ends its requests, not its reading: on a server with
// a build slot free, every data route answers it. One that had to wait for a slot
// (when builds are short) is not built: it looks the same as a client that closed and left.
TEST_F(HttpLiveServer, AClientThatEndsItsSendingSideGetsItsAnswerUnlessItHadToQueue) {
    const auto gate = BuildGate::create(1);
    ASSERT_TRUE(start(default_limits(), gate));
    for (const std::string_view target :
         {"/api/trades?limit=2", "/api/trades/5", "/api/monthly-returns", "/api/performance-metrics"}) {
        SCOPED_TRACE(std::string(target));
        Client client(port_);
        ASSERT_TRUE(client.send(get(target)));
        ASSERT_TRUE(client.finish_sending());
        const auto answer = client.answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->body.starts_with("{\"status\":\"success\"")) << answer->body;
        EXPECT_TRUE(client.closed_by_server());
    }
    std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));
    Client queued(port_);
    queue_build(queued, 3, *gate, 0);
    ASSERT_TRUE(queued.finish_sending());
    taken.reset();
    const auto dropped = queued.answer();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->status, 503);
    EXPECT_EQ(dropped->header("connection"), "close");
}

// Requests that arrive together, far more than the cap: each is answered, since
// answered connections make room and a request that has arrived never does.
TEST_F(HttpLiveServer, RequestsThatArriveAtOnceAreAllAnswered) {
    ServerLimits limits = default_limits();
    limits.max_connections = 8;
    ASSERT_TRUE(start(limits));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->send(get("/api/health")));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto answer = clients[i]->answer();
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->status, 200) << i;
    }
}

// Bytes of an unfinished head are no progress: a kept-alive connection that begins its
// next request keeps its place from its last answer, between the ones answered before and after.
TEST_F(HttpLiveServer, AHeadBegunIsNoProgress) {
    ServerLimits limits = default_limits();
    limits.max_connections = 3;
    ASSERT_TRUE(start(limits));
    Client idle(port_);
    ASSERT_TRUE(healthy(idle));
    Client beginning(port_);
    ASSERT_TRUE(healthy(beginning));
    Client recent(port_);
    ASSERT_TRUE(healthy(recent));
    ASSERT_TRUE(beginning.send("GET /api/health HTTP/1.1\r\nHo"));
    // The server has taken the bytes begun (reading them, the connection is busy for a moment).
    const int server_end = beginning.server_end();
    ASSERT_GE(server_end, 0);
    ASSERT_TRUE(eventually([&] {
        int unread = 1;
        return ::ioctl(server_end, FIONREAD, &unread) == 0 && unread == 0;
    }));
    // Two newcomers: the two answered first go, the one begun included.
    Client first(port_);
    EXPECT_TRUE(healthy(first));
    Client second(port_);
    EXPECT_TRUE(healthy(second));
    EXPECT_TRUE(beginning.closed_by_server());
    EXPECT_TRUE(healthy(recent));
}

// A client reading its answer in a thread of its own, at its pace; bytes received so far.
class Reader {
public:
    Reader(std::uint16_t port, std::string_view target, std::chrono::milliseconds pause)
        : client_(port, 64 * 1024) {
        client_.pace(pause);
        sent_ = client_.send(get(target));
        thread_ = std::thread([this] { read_ = client_.answer(); });
    }
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool begun() { return sent_ && eventually([this] { return client_.received() > 0; }); }
    // The whole answer, once read; nullopt when it was cut.
    const std::optional<Answer>& answer() {
        if (thread_.joinable()) thread_.join();
        return read_;
    }
    std::size_t received() const { return client_.received(); }
    // Once the answer is read: health asked on the same connection.
    bool healthy_after() {
        answer();
        client_.pace(std::chrono::milliseconds(0));
        return healthy(client_);
    }

private:
    Client client_;
    bool sent_ = false;
    std::optional<Answer> read_;
    std::thread thread_;
};

// The reader got every byte of the dashboard.
void expect_whole(Reader& reader) {
    const auto& read = reader.answer();
    ASSERT_TRUE(read.has_value()) << "cut after " << reader.received() << " bytes";
    EXPECT_EQ(read->status, 200);
    EXPECT_TRUE(read->body.ends_with('}'));
}

// A client that takes its answer's bytes makes progress: it stays while a connection
// idle since before goes, and gets every byte.
TEST_F(HttpLiveServer, AnAnswerBeingReadIsNotCutForANewcomer) {
    ServerLimits limits = default_limits();
    limits.max_connections = 3;
    ASSERT_TRUE(start(limits, nullptr, 2000));
    Client idle(port_);
    ASSERT_TRUE(healthy(idle));
    Reader reader(port_, "/api/dashboard-data", std::chrono::milliseconds(5));
    ASSERT_TRUE(reader.begun());
    Client recent(port_);
    ASSERT_TRUE(healthy(recent));
    Client newcomer(port_);
    EXPECT_TRUE(healthy(newcomer));
    EXPECT_TRUE(idle.closed_by_server());
    expect_whole(reader);
}

// Of two answers going out, the one whose client stopped taking bytes goes first.
TEST_F(HttpLiveServer, AReaderThatStopsGoesBeforeOneThatReads) {
    ServerLimits limits = default_limits();
    limits.max_connections = 2;
    ASSERT_TRUE(start(limits, nullptr, 4000));
    Client stopped(port_, 4096);
    ASSERT_TRUE(stopped.send(get("/api/dashboard-data")));
    ASSERT_TRUE(eventually([&] { return stopped.unread() > 0; }));  // and never reads it
    Reader reader(port_, "/api/dashboard-data", std::chrono::milliseconds(5));
    ASSERT_TRUE(reader.begun());
    Client newcomer(port_);
    EXPECT_TRUE(healthy(newcomer));
    EXPECT_TRUE(stopped.reset_by_server());
    expect_whole(reader);
}

// The write timeout bounds a pause in the client's reading, not the whole answer: a
// slow reader gets every byte, one that stops is closed. Where the kernel's TCP_INFO
// stops before the counts of bytes sent (kernels before 4.19), bytes the socket
// accepted are the reader's progress.
TEST_F(HttpLiveServer, TheWriteTimeoutEndsOnlyAClientThatTakesNothing) {
    for (const socklen_t tcp_info_bytes : {testing::whole_tcp_info, socklen_t{200}}) {
        SCOPED_TRACE(tcp_info_bytes);
        const testing::ShortTcpInfo kernel(tcp_info_bytes);
        ServerLimits limits = default_limits();
        limits.write_timeout = std::chrono::milliseconds(400);
        ASSERT_TRUE(start(limits, nullptr, 4000));
        {
            Reader slow(port_, "/api/dashboard-data", std::chrono::milliseconds(5));
            Client stopped(port_, 4096);
            ASSERT_TRUE(stopped.send(get("/api/dashboard-data")));
            EXPECT_TRUE(stopped.reset_by_server());
            expect_whole(slow);
        }
        stop();
    }
}

// While a newcomer waits, a kept-alive connection that is never idle ends with its
// current answer (Connection: close): the crowd turns over and no request is lost.
TEST_F(HttpLiveServer, AKeptAliveCrowdTurnsOverForANewcomer) {
    ServerLimits limits = default_limits();
    limits.max_connections = 2;
    ASSERT_TRUE(start(limits));
    std::atomic<int> answered{0};
    std::atomic<int> lost{0};
    std::atomic<int> last_answers{0};
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> crowd;
        for (int c = 0; c < 2; ++c) {
            crowd.emplace_back([&] {
                auto client = std::make_unique<Client>(port_);
                while (!done) {
                    const auto answer = client->ask(get("/api/health"));
                    if (!answer || answer->status != 200) ++lost;
                    ++answered;
                    if (!answer || answer->header("connection") == "close") {
                        ++last_answers;
                        client = std::make_unique<Client>(port_);
                    }
                }
            });
        }
        EXPECT_TRUE(eventually([&] { return answered.load() > 100; }));  // both connections busy
        Client newcomer(port_);
        EXPECT_TRUE(healthy(newcomer));
        done = true;
    }
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GE(last_answers.load(), 1);
}

// Clients that connect, ask once and leave, far more than a small cap: each is answered.
TEST_F(HttpLiveServer, ChurnAtASmallCapLeavesNoRequestUnanswered) {
    ServerLimits limits = default_limits();
    limits.max_connections = 4;
    ASSERT_TRUE(start(limits));
    std::atomic<int> unanswered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            for (int round = 0; round < 25; ++round) {
                Client client(port_);
                const auto answer = client.ask(get("/api/health", "Connection: close\r\n"));
                if (!answer || answer->status != 200) ++unanswered;
            }
        });
    }
    for (std::thread& thread : clients) thread.join();
    EXPECT_EQ(unanswered.load(), 0);
}

// Past the budget of answers built and not delivered, a build waits, and clients
// that stopped reading theirs are closed: an honest client still gets its answer.
TEST_F(HttpLiveServer, ReadersThatStopAreClosedWhenUndeliveredAnswersPassTheirBudget) {
    ServerLimits limits = default_limits();
    limits.answer_bytes = 1 << 20;
    limits.reader_stall = std::chrono::milliseconds(100);
    ASSERT_TRUE(start(limits, nullptr, 4000));
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(std::make_unique<Client>(port_, 64 * 1024));
        ASSERT_TRUE(silent.back()->send(get("/api/trades?limit=4000&offset=" + std::to_string(i))));
        ASSERT_TRUE(silent.back()->answer_begins());  // and never reads on
    }
    Client honest(port_, 0, 30);
    const auto answer = honest.ask(get("/api/trades?limit=3999"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"limit\":3999"), std::string::npos);
    for (const auto& client : silent) EXPECT_TRUE(client->closed_by_server());
}

// Out of descriptors below the cap, the accept that fails makes room as the cap would:
// a newcomer gets in beside idle connections.
TEST_F(HttpLiveServer, OutOfDescriptorsAnIdleConnectionMakesRoom) {
    if (address_sanitizer) GTEST_SKIP() << "the sanitizers open descriptors of their own to check memory";
    ServerLimits limits = default_limits();
    limits.max_connections = 64;  // more than the process can open below
    ASSERT_TRUE(start(limits));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(healthy(*idle.back()));
    }
    Client newcomer(port_, 0, 5, false);
    // Every descriptor the process may open is taken; only closing one makes room.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto free = free_descriptors();
    ASSERT_TRUE(free.has_value());
    rlimit lowered = saved;
    lowered.rlim_cur = saved.rlim_cur - *free + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const bool connected = newcomer.connect();
    const bool answered = connected && healthy(newcomer);
    for (const int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(answered);
}

TEST_F(HttpLiveServer, CtrlCEndsTheServerWhileAnswersAreBuiltAndWait) {
    const auto gate = BuildGate::create(2);
    ASSERT_TRUE(start(default_limits(), gate, 10'000));
    std::vector<std::unique_ptr<Client>> clients;
    for (const std::string_view coding : {"br", "gzip", "deflate", "zstd", "identity"}) {
        clients.push_back(std::make_unique<Client>(port_));
        clients.back()->send(get("/api/dashboard-data", "Accept-Encoding: " + std::string(coding) + "\r\n"));
    }
    ASSERT_TRUE(waiting_builds(*gate, 1));  // two being built, the rest in line
    stop();  // fails the test when the server does not end
    EXPECT_TRUE(gate->abandoned());  // builds in flight stop at their next check
}

TEST_F(HttpLiveServer, AHeaderThatTakesTooLongClosesTheConnection) {
    ServerLimits limits = default_limits();
    limits.header_timeout = std::chrono::milliseconds(200);
    ASSERT_TRUE(start(limits));
    Client slow(port_);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: local"));
    EXPECT_TRUE(slow.closed_by_server());
    Client silent(port_);
    EXPECT_TRUE(silent.closed_by_server());
}

TEST_F(HttpLiveServer, CtrlCEndsTheServerWhateverTheConnectionsDo) {
    ServerLimits limits = default_limits();
    limits.max_connections = 16;
    ASSERT_TRUE(start(limits));
    std::vector<std::unique_ptr<Client>> clients;
    std::string pipeline;
    for (int i = 0; i < 100; ++i) pipeline += get("/api/dashboard-data", "Accept-Encoding: br\r\n");
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(port_));  // idle
        clients.push_back(std::make_unique<Client>(port_));
        clients.back()->send(pipeline);                       // not reading
        clients.push_back(std::make_unique<Client>(port_));
        clients.back()->send("GET /fifo HTTP/1.1\r\nHost: localhost\r\n");  // header never finished
    }
    stop();  // fails the test when the server does not end
}

// Clients that connect over and over until the load goes, each asking for a page of
// trades that differs from the others' and reading the answer.
class PageLoad {
public:
    PageLoad(std::uint16_t port, int clients) {
        for (int c = 0; c < clients; ++c) threads_.emplace_back([this, port, c] { ask(port, c); });
    }
    ~PageLoad() {
        done_ = true;
        for (std::thread& thread : threads_) thread.join();
    }
    PageLoad(const PageLoad&) = delete;
    PageLoad& operator=(const PageLoad&) = delete;

    // Whether this many answers have come, in all; false when they stop coming.
    bool answered(int count) const {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            if (answers_ >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void ask(std::uint16_t port, int client) {
        for (int i = 0; !done_; ++i) {
            Client connection(port);
            if (!connection.connected()) {  // the server is down: no spin while it stays so
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const int offset = (client * 37 + i * 11) % 400;
            const int limit = 1 + (client * 53 + i * 7) % 300;
            const auto answer = connection.ask(
                get("/api/trades?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit)));
            if (answer && answer->status == 200) ++answers_;
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<int> answers_{0};
    std::vector<std::thread> threads_;
};

// Ctrl+C at different points of a load of new connections and of answers built,
// waiting at the gate and abandoned: the server ends every time. The sanitizer build
// sees the rare stop where one branch of the server task cancels the other while
// that one runs on another worker.
TEST_F(HttpLiveServer, CtrlCUnderLoadEndsTheServerEveryTime) {
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(start(default_limits(), nullptr, 2000, 4));
        PageLoad load(port_, 8);
        ASSERT_TRUE(load.answered(1 + round % 10));
        stop();
    }
}

// HEAD on every API path is answered as its GET, without the body; requests sent in one
// write (pipelined) are each answered, from what the server already holds.
TEST_F(HttpLiveServer, HeadIsAnsweredAsGetWithoutItsBody) {
    ASSERT_TRUE(start());
    Client client(port_);
    for (const std::string_view target :
         {"/api/health", "/api/endpoints", "/api/dashboard-data", "/api/trades?limit=3", "/api/trades/1",
          "/api/performance-metrics", "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"}) {
        for (const std::string_view coding : {"identity", "br"}) {
            SCOPED_TRACE(std::string(target) + " " + std::string(coding));
            const std::string extra = "Accept-Encoding: " + std::string(coding) + "\r\n";
            std::string request = get(target, extra);
            ASSERT_TRUE(client.send(request.replace(0, 3, "HEAD") + get(target, extra)));
            const auto head = client.answer(true);
            const auto full = client.answer();
            ASSERT_TRUE(head.has_value() && full.has_value());
            EXPECT_EQ(head->status, 200);
            EXPECT_TRUE(head->body.empty());
            auto fields = head->headers;
            auto full_fields = full->headers;
            if (target == "/api/health") {  // its uptime and time go on
                fields.erase("content-length");
                full_fields.erase("content-length");
            }
            EXPECT_EQ(fields, full_fields);
            EXPECT_EQ(full->status, 200);
        }
    }
    const auto post = client.ask("POST /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("allow"), "GET, HEAD");
}

// An answer counts as delivered only once the kernel has sent its last byte: until then
// its client is still taking it, and a connection idle since after it goes for a newcomer.
TEST_F(HttpLiveServer, AnAnswerTheKernelStillSendsIsNotIdle) {
    ServerLimits limits = default_limits();
    limits.max_connections = 2;
    ASSERT_TRUE(start(limits));
    Reader reader(port_, "/api/dashboard-data", std::chrono::milliseconds(20));
    ASSERT_TRUE(reader.begun());
    Client idle(port_);
    ASSERT_TRUE(healthy(idle));
    Client newcomer(port_);
    EXPECT_TRUE(healthy(newcomer));
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(reader.healthy_after());
}

// A connection whose first request follows it by a round trip (through a tunnel) keeps
// its place while others come and leave at the cap.
TEST_F(HttpLiveServer, AFirstRequestThatComesLateIsAnswered) {
    ServerLimits limits = default_limits();
    limits.max_connections = 2;
    limits.idle_grace = std::chrono::milliseconds(20);
    ASSERT_TRUE(start(limits));
    Client tunnelled(port_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int churned = 0;
    while (std::chrono::steady_clock::now() < until) {
        Client client(port_);
        const auto answer = client.ask(get("/api/health", "Connection: close\r\n"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        ++churned;
    }
    EXPECT_GT(churned, 1);
    EXPECT_TRUE(healthy(tunnelled));
}

}  // namespace
}  // namespace vyr::dashboard

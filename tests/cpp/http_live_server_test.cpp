// The HTTP server over real sockets on loopback, serving a dashboard: malformed
// requests, the Host and Origin checks, the web folder's links and FIFOs, HEAD, the
// header timeout, a client that ends its sending side, and Ctrl+C whatever the
// server is doing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_live_server_support.hpp"

namespace vyr::dashboard {
namespace {

using namespace live_server;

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

// Ctrl+C with requests waiting at a gate that outlives the server (here the test's own,
// its one permit held as by a long build elsewhere): their waits end as the server stops,
// while its executors still run. A wait left behind would be resumed by the permit given
// back after, on a server that is gone (the sanitizer build reports that use after free).
TEST_F(HttpLiveServer, CtrlCEndsTheWaitsAtAGateThatOutlivesTheServer) {
    const auto gate = BuildGate::create(1);
    std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));
    ASSERT_TRUE(start(default_limits(), gate));
    std::vector<std::unique_ptr<Client>> queued;
    queue_builds(queued, port_, *gate, 3);
    stop();  // fails the test when the server does not end
    EXPECT_EQ(gate->waiting(), 0u);
    taken.reset();  // resumes no one
    EXPECT_FALSE(gate->try_enter().has_value());  // an abandoned gate lets no build in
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
// write (pipelined) are each answered, from what the server already holds, and at once.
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
            // Every answer carries the time (health its uptime too): the two may be a second
            // apart, and then a compressed body's length, or health's, differs. Both give one.
            if (target == "/api/health" || coding == "br") {
                EXPECT_EQ(fields.erase("content-length"), 1u);
                EXPECT_EQ(full_fields.erase("content-length"), 1u);
            }
            EXPECT_EQ(fields, full_fields);
            EXPECT_EQ(full->status, 200);
        }
    }
    // The session's socket sends at once (TCP_NODELAY): else each answer to a pipelined
    // request, written while the one before is not yet acknowledged, would wait for the
    // client's delayed acknowledgement (tens of milliseconds) before it went out.
    const int server_end = client.server_end();
    ASSERT_GE(server_end, 0);
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
    const auto post = client.ask("POST /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("allow"), "GET, HEAD");
}

}  // namespace
}  // namespace vyr::dashboard

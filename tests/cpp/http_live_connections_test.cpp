// The HTTP server over real sockets on loopback at its connection cap: which
// connection makes room for a newcomer (idle ones, silent ones, readers that stopped;
// a request waiting for its build only when no other can), what counts as progress,
// the write timeout, the budget of answers not yet delivered, and running out of
// descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/address_sanitizer.hpp"
#include "http/kernel_view.hpp"
#include "http_live_server_support.hpp"
#include "kernel_call_seams.hpp"

namespace vyr::dashboard {
namespace {

using namespace live_server;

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
    queue_builds(queued, port_, *gate, 2);
    Client idle(port_);
    ASSERT_TRUE(healthy(idle));
    queue_builds(queued, port_, *gate, 1);  // the third in line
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
    queue_builds(queued, port_, *gate, 3);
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
    // The table ranks connections by their last progress, which for an answer the kernel
    // tells only to its clock's tick (up to 10 ms): a session held up between its write
    // and its look at the kernel's counts dates its answer to the look, so answers (and a
    // head begun after them) less than a tick apart may rank out of order. Each comes a
    // while after the one before.
    const auto a_while = [] { std::this_thread::sleep_for(std::chrono::milliseconds(25)); };
    Client idle(port_);
    ASSERT_TRUE(healthy(idle));
    a_while();
    Client beginning(port_);
    ASSERT_TRUE(healthy(beginning));
    a_while();
    Client recent(port_);
    ASSERT_TRUE(healthy(recent));
    a_while();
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
template <class AnswerReader>
void expect_whole(AnswerReader& reader) {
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

// TCP_INFO as kernels answer it: whole, or cut where older ones end it (before its counts
// of bytes sent at 200 bytes, kernels before 4.19; before its delivery rate at 160; at its
// first fields' end at 104; nothing at all), or failing. Without the counts of bytes sent,
// the bytes a client took are those written less those the send queue still holds.
struct KernelCase {
    const char* name;
    socklen_t tcp_info_bytes;
};
constexpr KernelCase whole_kernel{"whole", testing::whole_tcp_info};
constexpr KernelCase empty_kernel{"0 bytes", 0};
constexpr KernelCase failing_kernel{"failing", testing::failing_tcp_info};
constexpr KernelCase every_kernel[] = {
    whole_kernel, {"200 bytes", 200}, {"160 bytes", 160}, {"104 bytes", 104}, empty_kernel, failing_kernel,
};

// Of two answers going out, the one whose client stopped taking bytes goes first; the
// one whose client reads on gets every byte, whatever the kernel tells of it.
TEST_F(HttpLiveServer, AReaderThatStopsGoesBeforeOneThatReads) {
    for (const KernelCase& kernel : {whole_kernel, empty_kernel, failing_kernel}) {
        SCOPED_TRACE(kernel.name);
        const testing::ShortTcpInfo tcp_info(kernel.tcp_info_bytes);
        ServerLimits limits = default_limits();
        limits.max_connections = 2;
        ASSERT_TRUE(start(limits, nullptr, 4000));
        {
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
        stop();
    }
}

// Whether the bytes waiting unread in the client stop growing (the same over 100 ms),
// within a few seconds.
bool settles(const Client& client) {
    for (std::size_t before = client.unread(), attempt = 0; attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = client.unread();
        if (now > 0 && now == before) return true;
        before = now;
    }
    return false;
}

// Where the kernel does not date a client's progress, the session dates it by the look
// that sees it: a client that takes bytes once more after the server's writes stopped
// (its window lets go what the socket holds, and no write of the server's completes),
// then nothing, is cut within a little more than the write timeout, not up to twice it.
// Timed from just after that read to the server's close of the connection, so that a
// stall of the test's own thread adds nothing.
TEST_F(HttpLiveServer, AReaderThatStopsIsCutNearTheWriteTimeoutWhereTheKernelGivesNoDate) {
    const std::chrono::seconds timeout(2);
    for (const KernelCase& kernel : {empty_kernel, failing_kernel}) {
        SCOPED_TRACE(kernel.name);
        const testing::ShortTcpInfo tcp_info(kernel.tcp_info_bytes);
        ServerLimits limits = default_limits();
        limits.write_timeout = timeout;
        ASSERT_TRUE(start(limits, nullptr, 1000));
        {
            Client stopping(port_, 4096, 10);
            ASSERT_TRUE(stopping.send(get("/api/dashboard-data")));
            ASSERT_TRUE(settles(stopping));  // the server's writes wait for its window
            const int server_end = stopping.server_end();
            ASSERT_GE(server_end, 0);
            std::promise<std::chrono::steady_clock::time_point> closed;
            std::atomic<bool> closing{false};
            const testing::During at_close(testing::KernelCall::Close, [&](int fd) {
                if (fd == server_end && !closing.exchange(true)) closed.set_value(std::chrono::steady_clock::now());
            });
            ASSERT_TRUE(stopping.answer_begins());  // what waits, in one read
            const auto last_read = std::chrono::steady_clock::now();
            EXPECT_TRUE(stopping.reset_by_server());
            auto closed_at = closed.get_future();
            ASSERT_EQ(closed_at.wait_for(std::chrono::seconds(1)), std::future_status::ready);
            const auto cut_after = closed_at.get() - last_read;
            EXPECT_LT(cut_after, timeout * 3 / 2)
                << std::chrono::duration_cast<std::chrono::milliseconds>(cut_after).count() << " ms";
        }
        stop();
    }
}

// A client that takes its answer only when the server looks at the connection's progress
// (its TCP_INFO, at least every eighth of the write timeout while an answer goes out), a
// share each time: it never stops for longer than the server's own looks are apart, however
// the machine stalls the test's threads. It asks for the connection to close after the answer.
class ReaderAtTheServersLooks {
public:
    ReaderAtTheServersLooks(std::uint16_t port, std::size_t share) : client_(port, 0, 30), share_(share) {}
    ReaderAtTheServersLooks(const ReaderAtTheServersLooks&) = delete;
    ReaderAtTheServersLooks& operator=(const ReaderAtTheServersLooks&) = delete;

    [[nodiscard]] bool ask(std::string_view target) {
        int server_end = -1;
        if (!eventually([&] { return (server_end = client_.server_end()) >= 0; })) return false;
        looks_.emplace(testing::KernelCall::TcpInfo, [this, server_end](int fd) {
            const std::lock_guard guard(mutex_);
            if (fd == server_end && taking_) client_.take_arrived(share_);
        });
        return client_.send(get(target, "Connection: close\r\n"));
    }
    // Once the server has ended the connection: the whole answer; nullopt when it was cut.
    std::optional<Answer> answer() {
        const bool ended = client_.ended_by_server();
        {
            const std::lock_guard guard(mutex_);
            taking_ = false;
        }
        if (!ended) return std::nullopt;
        return client_.answer();
    }
    std::size_t received() const { return client_.received(); }

private:
    Client client_;
    std::size_t share_;
    std::mutex mutex_;
    bool taking_ = true;  // guarded by the mutex
    std::optional<testing::During> looks_;
};

// The write timeout bounds a pause in the client's reading, not the whole answer: a
// slow reader gets every byte, whatever the kernel tells of it; one that stops is closed.
// The socket takes an answer's bytes in bursts, once a share of what it holds has gone:
// for this reader (an answer of 1.3 MB, 64 kB at each of the server's looks) no write of
// the server's completes in its last 2 s, twice the write timeout, so bytes the socket
// took would not do as the reader's progress.
TEST_F(HttpLiveServer, TheWriteTimeoutEndsOnlyAClientThatTakesNothing) {
    for (const KernelCase& kernel : every_kernel) {
        SCOPED_TRACE(kernel.name);
        const testing::ShortTcpInfo tcp_info(kernel.tcp_info_bytes);
        ServerLimits limits = default_limits();
        limits.write_timeout = std::chrono::seconds(1);
        ASSERT_TRUE(start(limits, nullptr, 300));
        {
            ReaderAtTheServersLooks slow(port_, 64 * 1024);
            ASSERT_TRUE(slow.ask("/api/dashboard-data"));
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
// Graces longer than the test: a crowd client that the machine pauses between its
// requests is not closed as idle, so only a last answer can make the newcomer's room.
TEST_F(HttpLiveServer, AKeptAliveCrowdTurnsOverForANewcomer) {
    ServerLimits limits = default_limits();
    limits.max_connections = 2;
    limits.idle_grace = std::chrono::minutes(1);
    limits.first_request_grace = std::chrono::minutes(1);
    ASSERT_TRUE(start(limits));
    std::array<std::atomic<int>, 2> answered{};
    std::atomic<int> lost{0};
    std::atomic<int> last_answers{0};
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> crowd;
        for (std::atomic<int>& mine : answered) {
            crowd.emplace_back([&] {
                auto client = std::make_unique<Client>(port_);
                while (!done) {
                    const auto answer = client->ask(get("/api/health"));
                    if (!answer || answer->status != 200) ++lost;
                    ++mine;
                    const bool last = answer && answer->header("connection") == "close";
                    last_answers += last;
                    if (!answer || last) client = std::make_unique<Client>(port_);
                }
            });
        }
        // Both connections busy, each past its first answers, so the table is full.
        EXPECT_TRUE(eventually([&] { return std::ranges::all_of(answered, [](const auto& n) { return n > 50; }); }));
        Client newcomer(port_);
        EXPECT_TRUE(healthy(newcomer));
        done = true;
    }
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GE(last_answers.load(), 1);
}

// Clients that connect, ask once and leave, far more than a small cap: each is answered
// whose request came within the idle grace of its connection. Silent connections that
// fill more than half of the table may be cut once past the idle grace: a client thread
// the machine stalls between its connect and its send (all sixteen may be, as they
// start) loses its connection so, before it has sent anything; such a request goes
// unanswered by rule, and is only counted. The connection cannot be older than its
// client's connect call, and a request sent within the grace of that is in the socket
// before the server may pick the connection: it must be answered.
TEST_F(HttpLiveServer, ChurnAtASmallCapLeavesNoRequestUnanswered) {
    ServerLimits limits = default_limits();
    limits.max_connections = 4;
    ASSERT_TRUE(start(limits));
    using Time = std::chrono::steady_clock::time_point;
    struct Unanswered {
        Time connecting, sent, ended;
        bool send_failed;
    };
    std::mutex mutex;
    std::vector<Unanswered> unanswered;  // guarded by the mutex
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            for (int round = 0; round < 25; ++round) {
                Client client(port_, 0, 5, false);
                const Time connecting = std::chrono::steady_clock::now();
                const bool sent = client.connect() && client.send(get("/api/health", "Connection: close\r\n"));
                const Time sent_at = std::chrono::steady_clock::now();
                const auto answer = sent ? client.answer() : std::nullopt;
                if (answer && answer->status == 200) continue;
                const std::lock_guard guard(mutex);
                unanswered.push_back({connecting, sent_at, std::chrono::steady_clock::now(), !sent});
            }
        });
    }
    for (std::thread& thread : clients) thread.join();
    const auto us = [](std::chrono::steady_clock::duration span) {
        return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) + " us";
    };
    int late = 0;
    for (const Unanswered& trip : unanswered) {
        if (trip.sent - trip.connecting >= limits.idle_grace) {
            ++late;
            continue;
        }
        ADD_FAILURE() << "a request sent " << us(trip.sent - trip.connecting) << " after its connect began"
                      << (trip.send_failed ? " (the send failed)" : "") << " was ended without an answer "
                      << us(trip.ended - trip.sent) << " after";
    }
    if (late > 0) std::printf("%d of 400 requests sent past the idle grace were cut unanswered\n", late);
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

// Every descriptor the process may open taken while it lives, so that only closing a
// connection makes room: the limit lowered to a few over those open, and those few
// taken by /dev/null. One, or all, may be given back.
class OutOfDescriptors {
public:
    OutOfDescriptors() {
        const auto free = free_descriptors();
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0 || !free) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = saved_.rlim_cur - *free + 16;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        if (!lowered_) return;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    }
    ~OutOfDescriptors() {
        for (std::size_t i = 0; i + given_ < taken_.size(); ++i) ::close(taken_[i]);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    OutOfDescriptors(const OutOfDescriptors&) = delete;
    OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

    [[nodiscard]] bool taken() const { return lowered_ && !taken_.empty(); }
    // Closes one of them (or all: the shortage ends), once; from any thread.
    void give_back(bool all = false) {
        if (!taken() || given_back_.exchange(true)) return;
        given_ = all ? taken_.size() : 1;
        for (std::size_t i = taken_.size() - given_; i < taken_.size(); ++i) ::close(taken_[i]);
    }
    [[nodiscard]] bool given_back() const { return given_back_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> taken_;
    std::atomic<bool> given_back_{false};
    std::size_t given_ = 0;  // the last ones of those taken
};

// Whether the newcomer connects and is answered while every descriptor the process may
// open is taken.
bool answered_out_of_descriptors(Client& newcomer) {
    const OutOfDescriptors out;
    return out.taken() && newcomer.connect() && healthy(newcomer);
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
    EXPECT_TRUE(answered_out_of_descriptors(newcomer));
}

// Whether the descriptor is a listening socket.
bool listening(int fd) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0;
}

// Whether a newcomer waits in the listening socket's queue (a look the seams do not see).
bool newcomer_queued(int fd) {
    pollfd listener{fd, POLLIN, 0};
    const timespec now{0, 0};
    return ::ppoll(&listener, 1, &now, nullptr) == 1 && (listener.revents & POLLIN) != 0;
}

// Out of descriptors, one newcomer costs one connection: of the requests waiting their turn
// past the stall, one is answered 503 for it (room comes once its socket is closed), and
// the others are built when their turn comes. So it is however late the accept loop acts
// on a failed accept: here it is held, after an accept that failed, until the connection
// marked for the newcomer is closed and its place freed; or until a descriptor is given
// back elsewhere, when the newcomer costs none: also once the loop has waited first (none
// could go for the newcomer yet), and in a second shortage of the server's life.
TEST_F(HttpLiveServer, OutOfDescriptorsANewcomerCostsOneRequestWaitingItsTurn) {
    if (address_sanitizer) GTEST_SKIP() << "the sanitizers open descriptors of their own to check memory";
    enum class Meanwhile {
        MarkedOneCloses,
        DescriptorGivenBack,  // at the first failed accept
        ShortageEnds,         // every descriptor given back at the first failed accept
        GivenBackAfterWait,   // one, at the failed accept after the loop waited for one that may go
    };
    struct LateLoop {
        const char* name;
        Meanwhile meanwhile;
        int shortages;
        int refused;
    };
    for (const LateLoop& late : {
             LateLoop{"the marked one closes meanwhile", Meanwhile::MarkedOneCloses, 1, 1},
             LateLoop{"a descriptor is given back meanwhile", Meanwhile::DescriptorGivenBack, 1, 0},
             LateLoop{"the shortage ends, twice in the server's life", Meanwhile::ShortageEnds, 2, 0},
             LateLoop{"a descriptor is given back once the loop waited", Meanwhile::GivenBackAfterWait, 1, 0},
         }) {
        SCOPED_TRACE(late.name);
        const bool wait_first = late.meanwhile == Meanwhile::GivenBackAfterWait;
        ServerLimits limits = default_limits();
        limits.max_connections = 64;
        // Long enough, where the loop waits first, that none may go when the newcomer comes.
        limits.reader_stall = std::chrono::milliseconds(wait_first ? 2000 : 100);
        const auto gate = BuildGate::create(1);
        std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));  // a long build elsewhere
        ASSERT_TRUE(start(limits, gate));
        std::vector<std::unique_ptr<Client>> queued;
        queue_builds(queued, port_, *gate, 4);
        std::set<int> queued_ends;
        for (const auto& client : queued) queued_ends.insert(client->server_end());
        if (!wait_first) std::this_thread::sleep_for(limits.reader_stall * 2);  // each may go for a newcomer now
        std::vector<std::unique_ptr<Client>> newcomers;
        for (int shortage = 0; shortage < late.shortages; ++shortage) {
            newcomers.push_back(std::make_unique<Client>(port_, 0, 5, false));
            OutOfDescriptors out;
            ASSERT_TRUE(out.taken());
            std::atomic<int> looks{0};         // at the listen queue, each after a failed accept
            std::atomic<bool> closing{false};  // the first of the queued connections is being closed
            std::atomic<bool> held{false};     // the loop, after a failed accept, waits for it
            std::atomic<bool> closed{false};
            // The accept loop looks at the listen queue after an accept failed.
            const testing::During loop_late(testing::KernelCall::TcpInfo, [&](int fd) {
                if (!listening(fd)) return;
                const int look = ++looks;
                switch (late.meanwhile) {
                    case Meanwhile::DescriptorGivenBack:
                        out.give_back();
                        return;
                    case Meanwhile::ShortageEnds:
                        out.give_back(true);
                        return;
                    case Meanwhile::GivenBackAfterWait:
                        if (look == 2) out.give_back();
                        return;
                    case Meanwhile::MarkedOneCloses:
                        if (!closing || held.exchange(true)) return;
                        EXPECT_TRUE(eventually([&] { return closed.load(); }));
                        // Its socket closed, and its place freed.
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        return;
                }
            });
            const testing::During at_close(testing::KernelCall::Close, [&](int fd) {
                if (late.meanwhile != Meanwhile::MarkedOneCloses) return;
                if (!queued_ends.contains(fd) || closing.exchange(true)) return;
                EXPECT_TRUE(eventually([&] { return held.load(); }));  // an accept failed while it was open
                closed = true;
            });
            EXPECT_TRUE(newcomers.back()->connect() && healthy(*newcomers.back()));
            EXPECT_TRUE(late.meanwhile == Meanwhile::MarkedOneCloses ? held.load() : out.given_back());
        }
        taken.reset();
        int refused = 0;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const auto answer = queued[i]->answer();
            ASSERT_TRUE(answer.has_value()) << i;
            if (answer->status == 503) {
                ++refused;
            } else {
                EXPECT_EQ(answer->status, 200) << i;
            }
        }
        EXPECT_EQ(refused, late.refused);
        stop();
    }
}

// An accept that fails short of descriptors or memory makes room for the newcomer, and the
// accept loop waits between its tries rather than spin from a readable listener to a failing
// accept: where TCP_INFO cannot tell the listen queue (cut short, or failing), a readable
// listener counts one newcomer; where the accept fails with ENFILE or ENOMEM while this
// process could open a descriptor, the loop tries again at once only once between waits.
TEST_F(HttpLiveServer, AnAcceptShortOfDescriptorsMakesRoomForTheNewcomerWithoutSpinning) {
    // CPU seconds of the whole process, its threads' included.
    const auto cpu_seconds = [] {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
               static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    };
    struct Shortage {
        const char* name;
        KernelCase kernel;
        int accept_error;  // 0: every descriptor the process may open is taken
    };
    for (const Shortage& shortage : {
             Shortage{"out of descriptors, TCP_INFO 0 bytes", empty_kernel, 0},
             Shortage{"out of descriptors, TCP_INFO failing", failing_kernel, 0},
             Shortage{"accept fails with ENFILE", whole_kernel, ENFILE},
             Shortage{"accept fails with ENOMEM", whole_kernel, ENOMEM},
         }) {
        SCOPED_TRACE(shortage.name);
        // The sanitizers open descriptors of their own to check memory: none may be taken then.
        if (address_sanitizer && shortage.accept_error == 0) continue;
        const testing::ShortTcpInfo tcp_info(shortage.kernel.tcp_info_bytes);
        ServerLimits limits = default_limits();
        limits.max_connections = 64;
        limits.reader_stall = std::chrono::milliseconds(100);
        const auto gate = BuildGate::create(1);
        std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));
        ASSERT_TRUE(start(limits, gate));
        // A request waiting its turn: the room it makes comes once its 503 has lingered, a second later.
        std::vector<std::unique_ptr<Client>> queued;
        queue_builds(queued, port_, *gate, 1);
        const int queued_end = queued.front()->server_end();
        std::this_thread::sleep_for(limits.reader_stall * 2);
        Client newcomer(port_, 0, 5, false);
        const auto began = std::chrono::steady_clock::now();
        const double cpu_before = cpu_seconds();
        if (shortage.accept_error == 0) {
            EXPECT_TRUE(answered_out_of_descriptors(newcomer));
        } else {
            // Until the socket of the connection marked for the newcomer is closed.
            testing::FailingAccept failing(shortage.accept_error);
            const testing::During at_close(testing::KernelCall::Close, [&](int fd) {
                if (fd == queued_end) failing.stop();
            });
            EXPECT_TRUE(newcomer.connect() && healthy(newcomer));
            EXPECT_GT(failing.failures(), 0);
        }
        const double cpu = cpu_seconds() - cpu_before;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - began;
        // A loop that spins takes a core for the wait; one that waits, next to nothing.
        EXPECT_LT(cpu, 0.25 * waited.count()) << "waited " << waited.count() << " s";
        taken.reset();
        const auto answer = queued.front()->answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 503);
        stop();
    }
}

// Out of descriptors with the listen queue empty, the loop waits for a newcomer; after
// that wait, a failed accept is tried again at once when a descriptor is free, as at any
// first failure, rather than make room: no request waiting its turn is refused for it.
// Here the accepts fail with ENFILE while TCP_INFO says nothing (a readable listener
// counts one newcomer): the first newcomer is taken from the listen queue by the test at
// the loop's second look, a second comes once the loop has seen the queue empty, and
// the failure ends at its third look.
TEST_F(HttpLiveServer, AfterWaitingForANewcomerAFreeDescriptorIsTriedBeforeRoomIsMade) {
    const testing::ShortTcpInfo tcp_info(0);
    ServerLimits limits = default_limits();
    limits.max_connections = 64;
    limits.reader_stall = std::chrono::milliseconds(100);
    const auto gate = BuildGate::create(1);
    std::optional<BuildGate::Permit> taken(testing::run_awaitable(gate->enter()));
    ASSERT_TRUE(start(limits, gate));
    std::vector<std::unique_ptr<Client>> queued;
    queue_builds(queued, port_, *gate, 1);
    std::this_thread::sleep_for(limits.reader_stall * 2);  // it may go for a newcomer now
    Client drained(port_, 0, 5, false);
    Client newcomer(port_, 0, 5, false);
    std::atomic<int> looks{0};
    std::atomic<int> drained_end{-1};
    std::atomic<bool> arrived{false};
    testing::FailingAccept failing(ENFILE);
    // Looks at a queue that holds no newcomer are not counted: the loop may make one
    // before the first newcomer comes, its accept failing after the last connection.
    const testing::During at_look(testing::KernelCall::TcpInfo, [&](int fd) {
        if (!listening(fd) || !newcomer_queued(fd)) return;
        const int look = ++looks;
        if (look == 2) drained_end = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (look == 3) failing.stop();
    });
    const testing::During at_poll(testing::KernelCall::Poll, [&](int fd) {
        // The loop has found the queue empty and goes on to wait: the newcomer comes.
        if (listening(fd) && looks == 2 && !arrived.exchange(true)) {
            EXPECT_TRUE(newcomer.connect());
        }
    });
    ASSERT_TRUE(drained.connect());
    ASSERT_TRUE(eventually([&] { return arrived.load(); }));
    EXPECT_TRUE(healthy(newcomer));
    EXPECT_EQ(looks.load(), 3);
    ::close(drained_end);
    taken.reset();
    const auto answer = queued.front()->answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
}

// An accept that fails short of descriptors asks no connection's answer to be its last
// when it is tried again at once: neither when a descriptor is free (its first failure
// since the loop last waited) nor when a place was freed since the count before it. A
// kept-alive client asks at the accept that follows the retry, and its answer keeps
// the connection. Accepts fail with ENFILE until the loop's look at the listen queue
// after the failure that is tried again.
TEST_F(HttpLiveServer, AnAcceptTriedAgainAtOnceAsksNoLastAnswer) {
    struct Retry {
        const char* name;
        int look;          // the look after which the failed accept is tried again
        bool place_freed;  // a connection leaves while the accept before that look is made
    };
    for (const Retry& retry : {
             Retry{"a descriptor free at the first failure", 1, false},
             Retry{"a place freed since the count", 2, true},
         }) {
        SCOPED_TRACE(retry.name);
        ServerLimits limits = default_limits();
        limits.max_connections = 64;
        limits.idle_grace = std::chrono::minutes(1);  // no connection goes for the newcomer
        limits.first_request_grace = std::chrono::minutes(1);
        ASSERT_TRUE(start(limits, nullptr, 200, 4));
        Client kept(port_);
        ASSERT_TRUE(healthy(kept));
        Client leaving(port_);
        ASSERT_TRUE(healthy(leaving));
        const int leaving_end = leaving.server_end();
        ASSERT_GE(leaving_end, 0);
        std::atomic<bool> left{false};
        const testing::During at_close(testing::KernelCall::Close, [&](int fd) {
            if (fd == leaving_end) left = true;
        });
        Client newcomer(port_, 0, 5, false);
        std::atomic<int> looks{0};
        std::atomic<int> accepts{0};
        std::mutex mutex;
        std::optional<Answer> kept_answer;  // guarded by the mutex
        testing::FailingAccept failing(ENFILE);
        // Looks and accepts while the newcomer waits in the queue.
        const testing::During at_look(testing::KernelCall::TcpInfo, [&](int fd) {
            if (listening(fd) && newcomer_queued(fd) && ++looks == retry.look) failing.stop();
        });
        const testing::During at_accept(testing::KernelCall::Accept, [&](int fd) {
            if (!newcomer_queued(fd)) return;
            const int accept = ++accepts;
            if (retry.place_freed && accept == retry.look) {
                leaving.finish_sending();
                EXPECT_TRUE(eventually([&] { return left.load(); }));
                // Its socket closed, and its place freed.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (accept == retry.look + 1) {
                const std::lock_guard guard(mutex);
                kept_answer = kept.ask(get("/api/health"));
            }
        });
        EXPECT_TRUE(newcomer.connect() && healthy(newcomer));
        EXPECT_EQ(looks.load(), retry.look);
        const auto answer = [&] {
            const std::lock_guard guard(mutex);
            return kept_answer;
        }();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_NE(answer->header("connection"), "close");
        EXPECT_TRUE(healthy(kept));
        stop();
    }
}

// Out of descriptors, the page cannot be read: 503, which a reload may mend, never the page
// that says the package was not built. Once descriptors are free again, it is served.
TEST_F(HttpLiveServer, OutOfDescriptorsThePageIsUnavailableNotMissing) {
    if (address_sanitizer) GTEST_SKIP() << "the sanitizers open descriptors of their own to check memory";
    ASSERT_TRUE(start());
    for (const std::string_view target : {"/", "/trades"}) {  // the file itself, and the fallback
        SCOPED_TRACE(std::string(target));
        Client kept(port_);
        ASSERT_TRUE(healthy(kept));
        {
            const OutOfDescriptors out;
            ASSERT_TRUE(out.taken());
            const auto page = kept.ask(get(target));
            ASSERT_TRUE(page.has_value());
            EXPECT_EQ(page->status, 503);
            EXPECT_EQ(page->header("connection"), "close");
            EXPECT_TRUE(page->body.empty());
        }
        // The server closes its end, giving its descriptor back before the next shortage.
        EXPECT_TRUE(eventually([&] { return kept.server_end() < 0; }));
    }
    Client later(port_);
    const auto page = later.ask(get("/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<html>front</html>");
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

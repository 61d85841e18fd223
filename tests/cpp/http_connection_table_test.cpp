// The connection table on loopback TCP connections (so the kernel's counts of bytes
// sent are there to read), the kernel's view of sockets and descriptors, and sessions
// closed by the table while their request waits or their answer goes out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/connection_table.hpp"
#include "http/kernel_view.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"
#include "kernel_call_seams.hpp"

namespace vyr::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A listening socket on a loopback port of its own.
class Listening {
public:
    Listening() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        address_ = address;
    }
    ~Listening() { ::close(fd_); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    int fd() const { return fd_; }
    // A client socket connected to it (not yet accepted), with a receive buffer of that size.
    int connect(int receive_buffer = 0) const {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
        return client;
    }

private:
    int fd_;
    sockaddr_in address_{};
};

// Both ends of a loopback TCP connection; the client's receive buffer is small, so
// that what the server writes beyond it stays unsent until the client reads.
struct TcpPair {
    int client = -1;
    int server = -1;

    explicit TcpPair(const Listening& listening) {
        client = listening.connect(4096);
        server = ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~TcpPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    // Writes what the socket takes of `bytes` bytes at once (the kernel sends it as the
    // client's window allows).
    static void put(int fd, std::size_t bytes) {
        const std::string text(bytes, 'x');
        ASSERT_GT(::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL), 0);
    }
    // Reads everything that arrives until the sender has nothing left to send, a bounded while.
    static void drain(int fd) {
        char sink[65536];
        for (int idle = 0; idle < 50;) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 10) == 1 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                idle = 0;
            } else {
                ++idle;
            }
        }
    }
};

// Graces of none: a connection may go as soon as it is looked at.
const TableGraces at_once{Clock::duration::zero(), Clock::duration::zero(), Clock::duration::zero()};

// Whether `done` holds within a few seconds, looked at every millisecond.
template <class Done>
bool eventually(Done done) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// ---- the rule

// A connection as the table sees it, opened in the order of the rows (so a later one
// made its last progress later): its phase, what its client has sent that still waits
// in the socket, and answer bytes the client takes before its answer began, or after:
// once all are open (before the pause), or just before the newcomer.
enum class Taken { None, BeforeTheAnswer, OnceAllAreOpen, DuringTheAnswer };
struct Open {
    Phase phase = Phase::Idle;
    std::string_view sent = {};
    Taken taken = Taken::None;
};

struct EvictionCase {
    std::string name;
    std::vector<Open> open;
    std::optional<std::size_t> closed;  // the one marked for a newcomer; nullopt: it waits
    TableGraces graces = at_once;
    Clock::duration pause = Clock::duration::zero();  // after they are open, before the newcomer
};

// Moves a registered connection into its phase, as its session would.
void move_to(const ConnectionTable::Registration& registration, const Open& open, int server) {
    if (open.phase == Phase::New) return;
    ASSERT_TRUE(registration.claim());
    if (open.phase == Phase::Busy) return;
    ASSERT_TRUE(registration.request_read(true));
    if (open.phase == Phase::Queued) {
        ASSERT_TRUE(registration.queued());
        return;
    }
    if (open.taken == Taken::BeforeTheAnswer) TcpPair::put(server, 1000);
    ASSERT_TRUE(registration.writing());
    if (open.phase == Phase::Idle) {
        ASSERT_TRUE(registration.written(false));
    }
}

TEST(HttpConnectionTable, AtTheCapMarksTheOneWithoutProgressForLongest) {
    using enum Phase;
    constexpr std::string_view whole = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    constexpr std::string_view begun = "GET /api/health HTTP/1.1\r\nHo";
    constexpr auto hour = std::chrono::duration_cast<Clock::duration>(1h);
    constexpr auto short_grace = std::chrono::duration_cast<Clock::duration>(200ms);
    constexpr auto zero = Clock::duration::zero();
    const std::vector<EvictionCase> cases{
        {"the one without progress for longest", {{Idle}, {Idle}, {Writing}}, 0},
        {"an answer going out, like any other", {{Writing}, {Idle}}, 0},
        {"never one that reads or handles a request", {{Busy}, {Idle}}, 1},
        {"none while every one is busy", {{Busy}, {Busy}}, std::nullopt},
        {"a whole request waiting to be read is progress", {{Idle, whole}, {Idle}}, 1},
        {"a first request waiting is too", {{New, whole}, {New}}, 1},
        {"a head begun is not", {{Idle, begun}, {Idle}}, 0},
        {"a request behind an answer that is not taken is not", {{Writing, whole}, {Idle}}, 0},
        {"none within the grace after its progress", {{Idle}, {Writing}}, std::nullopt, {hour, hour, hour}},
        {"a reader's pause shorter than the stall time is no stop", {{Writing}, {Idle}}, 1, {zero, zero, hour}},
        {"a request waiting its turn after every other", {{Queued}, {Idle}}, 1},
        {"the request that has waited longest when only those can go", {{Queued}, {Queued}, {Busy}}, 0},
        {"a request waiting its turn for less than the stall time stays", {{Queued}, {Busy}}, std::nullopt,
         {zero, zero, hour}},
        {"answer bytes the client took since its answer began are progress",
         {{Writing, {}, Taken::DuringTheAnswer}, {Writing}}, 1, {zero, zero, short_grace}, 2 * short_grace},
        {"bytes it took before its answer began are not",
         {{Writing, {}, Taken::BeforeTheAnswer}, {Writing}}, 0, {zero, zero, short_grace}, 2 * short_grace},
        {"one whose client took bytes after another's progress, then stopped past the stall, goes after it",
         {{Writing, {}, Taken::OnceAllAreOpen}, {Idle}}, 1, {zero, zero, short_grace}, 2 * short_grace},
        {"a new connection keeps its place for its first request past the idle grace", {{New}, {Idle}, {Idle}}, 1,
         {short_grace, hour, hour}, 2 * short_grace},
        {"up to the first request's grace", {{New}, {Idle}, {Idle}}, 0, {short_grace, zero, hour}, 2 * short_grace},
        {"new ones filling more than half of the table give way as idle ones do", {{New}, {New}, {Idle}}, 0,
         {short_grace, hour, hour}, 2 * short_grace},
        {"a new one silent past the idle grace, no crowd, keeps its place for its first request",
         {{New}, {Queued}}, std::nullopt, {short_grace, hour, hour}, 2 * short_grace},
    };
    for (const EvictionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Listening listening;
        const auto table = ConnectionTable::create(c.open.size(), c.graces);
        std::vector<std::unique_ptr<TcpPair>> pairs;
        std::vector<ConnectionTable::Registration> registrations;
        std::vector<int> woken(c.open.size() + 1, 0);
        auto admit = [&]() -> std::optional<Clock::time_point> {
            pairs.push_back(std::make_unique<TcpPair>(listening));
            auto admitted = table->admit(pairs.back()->server);
            if (!admitted.registration) return admitted.retry_at.value_or(Clock::time_point::max());
            const std::size_t index = registrations.size();
            admitted.registration->on_wake([&woken, index] { ++woken[index]; });
            registrations.push_back(std::move(*admitted.registration));
            return std::nullopt;
        };
        for (const Open& open : c.open) {
            ASSERT_EQ(admit(), std::nullopt);
            if (!open.sent.empty()) {
                ASSERT_EQ(::send(pairs.back()->client, open.sent.data(), open.sent.size(), 0),
                          static_cast<ssize_t>(open.sent.size()));
            }
            move_to(registrations.back(), open, pairs.back()->server);
        }
        // Whole requests sent are in the sockets before the table looks.
        for (std::size_t i = 0; i < c.open.size(); ++i) {
            if (c.open[i].sent.empty()) continue;
            int waiting = 0;
            ASSERT_TRUE(eventually([&] {
                return ::recv(pairs[i]->server, &waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT) > 0;
            }));
        }
        // The kernel dates bytes sent to its clock's tick: they are taken a while after the
        // last one opened made its progress.
        if (std::ranges::any_of(c.open, [](const Open& open) { return open.taken == Taken::OnceAllAreOpen; })) {
            std::this_thread::sleep_for(25ms);
            for (std::size_t i = 0; i < c.open.size(); ++i) {
                if (c.open[i].taken == Taken::OnceAllAreOpen) TcpPair::put(pairs[i]->server, 1000);
            }
        }
        std::this_thread::sleep_for(c.pause);
        for (std::size_t i = 0; i < c.open.size(); ++i) {
            if (c.open[i].taken == Taken::DuringTheAnswer) TcpPair::put(pairs[i]->server, 1000);
        }
        const auto waits = admit();
        EXPECT_EQ(waits.has_value(), !c.closed.has_value());
        // The newcomer waits until one may go: a time to try again is never past.
        if (waits) {
            EXPECT_GT(*waits, Clock::now());
        }
        for (std::size_t i = 0; i < c.open.size(); ++i) {
            const bool marked = registrations[i].marked().has_value();
            EXPECT_EQ(marked, c.closed == i) << i;
            EXPECT_EQ(woken[i], marked ? 1 : 0) << i;
        }
        if (!c.closed) {
            // The newcomer waits, and one more behind it: two answers are asked to be their
            // connections' last, less those already going.
            table->newcomers_wait(2);
            EXPECT_TRUE(registrations.front().last_answer());
            table->newcomers_wait(2);
            EXPECT_TRUE(registrations.front().last_answer());
            EXPECT_FALSE(registrations.front().last_answer());
        }
    }
}

// The table's moves and a session's race at the same moment: a compare-and-swap the table
// loses means the connection changed, and it is judged again as it stands now, never
// closed on its old standing, nor passed over when it may still go.
TEST(HttpConnectionTable, AConnectionThatMovesWhileTheTableLooksIsJudgedAgain) {
    struct Race {
        std::string name;
        Phase phase;             // of the one that moves, before
        testing::KernelCall at;  // the table's look during which it moves
        bool to_busy;            // to handling a request (Busy), or to waiting for the next one (Idle)
        bool mover_goes;         // it is marked, not the request waiting its turn
    };
    using testing::KernelCall;
    const Race races[] = {
        {"an answer's last bytes taken, then a request in hand", Phase::Writing, KernelCall::TcpInfo, true, false},
        {"an answer's last bytes taken, then waiting for a request", Phase::Writing, KernelCall::TcpInfo, false, true},
        {"an idle one's request read as the table peeks", Phase::Idle, KernelCall::Peek, true, false},
    };
    for (const Race& race : races) {
        SCOPED_TRACE(race.name);
        const Listening listening;
        const auto table = ConnectionTable::create(2, at_once);
        TcpPair mover(listening);
        TcpPair queued(listening);
        auto moving = table->admit(mover.server);
        auto waiting = table->admit(queued.server);
        ASSERT_TRUE(moving.registration && waiting.registration);
        const ConnectionTable::Registration& registration = *moving.registration;
        move_to(registration, {race.phase}, mover.server);
        move_to(*waiting.registration, {Phase::Queued}, queued.server);
        TcpPair::put(mover.server, 1000);  // taken by its client: the table refreshes its progress
        std::atomic<int> moves{0};
        const testing::During session_moves(race.at, [&](int fd) {
            if (fd != mover.server || moves++ != 0) return;
            if (race.phase == Phase::Idle) {
                EXPECT_TRUE(registration.claim());
            } else {
                EXPECT_TRUE(registration.written(race.to_busy));
            }
        });
        TcpPair newcomer(listening);
        const auto admitted = table->admit(newcomer.server);
        EXPECT_GE(moves.load(), 1);
        EXPECT_TRUE(admitted.registration.has_value());
        EXPECT_EQ(registration.marked().has_value(), race.mover_goes);
        EXPECT_EQ(waiting.registration->marked().has_value(), !race.mover_goes);
    }
}

// Once a connection has left, the table never looks at its descriptor again: the
// number may already be another socket's, or a file's.
TEST(HttpConnectionTable, NeverLooksAtTheDescriptorOfOneThatLeft) {
    const Listening listening;
    const auto table = ConnectionTable::create(2, at_once);
    TcpPair gone(listening);
    auto admitted = table->admit(gone.server);
    ASSERT_TRUE(admitted.registration);
    move_to(*admitted.registration, {Phase::Writing}, gone.server);
    admitted.registration->leave();
    std::set<int> looked_at;
    const testing::During record(testing::KernelCall::TcpInfo, [&](int fd) { looked_at.insert(fd); });
    const auto made = table->make_room(1, table->places_freed());
    EXPECT_FALSE(made.freed_since);
    EXPECT_EQ(made.next, std::nullopt);
    EXPECT_FALSE(table->close_stalled_reader());
    EXPECT_EQ(looked_at.count(gone.server), 0u);
    EXPECT_FALSE(admitted.registration->writing());  // and every move fails
}

// While a newcomer waits for room, each connection that leaves tells of it, after its
// socket is closed; without one waiting, none does.
TEST(HttpConnectionTable, AConnectionLeavingTellsAWaitingNewcomerOfRoom) {
    const Listening listening;
    const auto table = ConnectionTable::create(1);
    std::atomic<int> told{0};
    table->on_room([&] { ++told; });
    TcpPair first(listening);
    TcpPair second(listening);
    TcpPair third(listening);
    {
        auto admitted = table->admit(first.server);
        ASSERT_TRUE(admitted.registration);
    }
    EXPECT_EQ(told.load(), 0);
    {
        auto admitted = table->admit(second.server);
        ASSERT_TRUE(admitted.registration);
        ASSERT_TRUE(admitted.registration->claim());  // busy: the newcomer must wait
        EXPECT_FALSE(table->admit(third.server).registration.has_value());
        EXPECT_EQ(told.load(), 0);
    }
    EXPECT_EQ(told.load(), 1);
}

// Out of descriptors, one newcomer costs one connection: one marked for it counts as room
// coming until its socket is closed (not when it leaves the table, before that), and no
// last answer is asked meanwhile. An accept that failed before a place was freed marks
// none: the accept is tried again first.
TEST(HttpConnectionTable, OutOfDescriptorsEachNewcomerCostsOneConnection) {
    const Listening listening;
    const auto table = ConnectionTable::create(8, at_once);
    std::atomic<int> told{0};
    table->on_room([&] { ++told; });
    std::vector<std::unique_ptr<TcpPair>> pairs;
    std::vector<std::optional<ConnectionTable::Registration>> queued;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<TcpPair>(listening));
        auto admitted = table->admit(pairs.back()->server);
        ASSERT_TRUE(admitted.registration);
        move_to(*admitted.registration, {Phase::Queued}, pairs.back()->server);
        queued.push_back(std::move(admitted.registration));
    }
    const auto marked = [&] {
        return std::ranges::count_if(queued, [](const auto& r) { return r && r->marked().has_value(); });
    };
    // Room for newcomers whose accept failed just now.
    const auto make_room = [&](std::size_t newcomers) { return table->make_room(newcomers, table->places_freed()); };
    make_room(1);
    EXPECT_EQ(marked(), 1);
    make_room(1);  // the same newcomer, while the one marked for it still closes
    table->newcomers_wait(1);
    EXPECT_EQ(marked(), 1);
    EXPECT_FALSE(queued.back()->last_answer());
    make_room(2);  // one more behind it
    EXPECT_EQ(marked(), 2);
    // The first marked leaves the table; its socket is still open: no room yet.
    const auto first = std::ranges::find_if(queued, [](const auto& r) { return r && r->marked().has_value(); });
    const std::uint64_t before_its_close = table->places_freed();
    (*first)->leave();
    EXPECT_EQ(told.load(), 0);
    make_room(2);
    EXPECT_EQ(marked(), 2);
    // Its socket closed: room is told. An accept that failed before marks none.
    first->reset();
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(table->make_room(2, before_its_close).freed_since);
    EXPECT_EQ(marked(), 1);
    // One that fails after: the newcomer that still has no descriptor costs one more.
    EXPECT_FALSE(make_room(2).freed_since);
    EXPECT_EQ(marked(), 2);
}

// Out of descriptors, the room a newcomer waits for comes when a connection's socket is
// closed, not when it leaves the table (before that): one marked for it, or one whose
// answer was asked to be its last, counts as room coming until then, and no other last
// answer is asked meanwhile. Once it is closed, a newcomer still without a descriptor asks again.
TEST(HttpConnectionTable, RoomForANewcomerComesAtTheCloseHoweverItIsMade) {
    struct Made {
        const char* name;
        Phase first;  // the phase of the connection that makes room
    };
    for (const Made& made : {Made{"marked for it", Phase::Idle}, Made{"its answer the last", Phase::Busy}}) {
        SCOPED_TRACE(made.name);
        const Listening listening;
        const auto table = ConnectionTable::create(8, at_once);
        std::atomic<int> told{0};
        table->on_room([&] { ++told; });
        std::vector<std::unique_ptr<TcpPair>> pairs;
        std::vector<std::optional<ConnectionTable::Registration>> open;
        for (const Phase phase : {made.first, Phase::Busy}) {
            pairs.push_back(std::make_unique<TcpPair>(listening));
            auto admitted = table->admit(pairs.back()->server);
            ASSERT_TRUE(admitted.registration);
            move_to(*admitted.registration, {phase}, pairs.back()->server);
            open.push_back(std::move(admitted.registration));
        }
        auto& first = open[0];
        const auto& other = open[1];
        EXPECT_FALSE(table->make_room(1, table->places_freed()).freed_since);
        table->newcomers_wait(1);
        EXPECT_EQ(first->marked().has_value(), made.first == Phase::Idle);
        EXPECT_EQ(first->last_answer(), made.first == Phase::Busy);
        table->newcomers_wait(1);  // asked again, for the same newcomer
        EXPECT_FALSE(other->last_answer());
        first->leave();
        table->newcomers_wait(1);
        EXPECT_FALSE(other->last_answer());
        EXPECT_EQ(told.load(), 0);
        first.reset();  // its socket closed
        EXPECT_EQ(told.load(), 1);
        table->newcomers_wait(1);
        EXPECT_TRUE(other->last_answer());
    }
}

// A newcomer that waits for room asks a last answer for itself and for each newcomer
// queued behind it, so that a kept-alive crowd turns over for all of them at once.
TEST(HttpConnectionTable, TheAcceptLoopAsksALastAnswerForEachNewcomerQueued) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const Listening elsewhere;
    const auto table = ConnectionTable::create(3);
    std::vector<std::unique_ptr<TcpPair>> pairs;
    std::vector<ConnectionTable::Registration> busy;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<TcpPair>(elsewhere));
        auto admitted = table->admit(pairs.back()->server);
        ASSERT_TRUE(admitted.registration && admitted.registration->claim());
        busy.push_back(std::move(*admitted.registration));
    }
    std::vector<int> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto to = acceptor.local_endpoint();
        ASSERT_EQ(::connect(newcomers.back(), to.data(), to.size()), 0);
    }
    RequestHandler unused = [](HttpRequest, const Peer&) -> asio::awaitable<HttpResponse> { co_return HttpResponse{}; };
    asio::co_spawn(io, accept_sessions(acceptor, unused, table, {}), asio::detached);
    ASSERT_TRUE(eventually([&] {
        io.poll();
        return busy.front().last_answer();
    }));
    int more = 0;
    while (busy.front().last_answer()) ++more;
    EXPECT_EQ(more, 2);
    for (const int fd : newcomers) ::close(fd);
}

// ---- the kernel's view

// Progress while an answer goes out: bytes its client takes, as the kernel counts them, and
// whether the kernel still holds bytes unsent. Where TCP_INFO is too short to count them
// (older kernels) or fails, the send queue tells the bytes the client took: a client that
// takes bytes makes progress whatever the kernel reports, one that stops makes none.
TEST(HttpConnectionTable, AnAnswersProgressIsWhatItsClientTakes) {
    struct Kernel {
        std::string name;
        socklen_t tcp_info_bytes;
    };
    const Kernel kernels[] = {
        {"whole", testing::whole_tcp_info}, {"cut at 0", 0},     {"cut at 104", 104},
        {"cut at 160", 160},                {"cut at 200", 200}, {"failing", testing::failing_tcp_info},
    };
    for (const Kernel& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        const testing::ShortTcpInfo short_info(kernel.tcp_info_bytes);
        const Listening listening;
        const auto table = ConnectionTable::create(1);
        TcpPair pair(listening);
        auto admitted = table->admit(pair.server);
        ASSERT_TRUE(admitted.registration);
        const ConnectionTable::Registration& registration = *admitted.registration;
        move_to(registration, {Phase::Writing}, pair.server);
        const auto began = registration.progress(0);
        ASSERT_TRUE(began);
        std::this_thread::sleep_for(20ms);
        // More than the client's window: the rest stays unsent while it reads nothing.
        const std::string answer(256 * 1024, 'a');
        const ssize_t accepted = ::send(pair.server, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ASSERT_GT(accepted, 0);
        ASSERT_TRUE(registration.progress(static_cast<std::size_t>(accepted)));
        std::this_thread::sleep_for(200ms);  // its window full, and its last acknowledgement sent
        const auto taking = registration.progress(0);
        ASSERT_TRUE(taking);
        EXPECT_GT(taking->last, began->last);  // the window's worth it took
        EXPECT_FALSE(taking->all_sent);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(registration.progress(0)->last, taking->last);  // it takes nothing more
        TcpPair::drain(pair.client);
        const auto drained = registration.progress(0);
        EXPECT_GT(drained->last, taking->last);
        EXPECT_TRUE(drained->all_sent);
    }
}

TEST(HttpConnectionTable, ThePeekSeesOnlyAWholeHead) {
    const Listening listening;
    for (const auto& [sent, whole] : std::vector<std::pair<std::string, bool>>{
             {"", false},
             {"GET / HTTP/1.1\r\nHost: x\r\n", false},
             {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
             {std::string(16 * 1024, 'a'), true},  // more than a head may hold: owed an answer all the same
         }) {
        TcpPair pair(listening);
        int byte = 0;
        if (!sent.empty()) {
            ASSERT_EQ(::send(pair.client, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
            ASSERT_TRUE(eventually([&] { return ::recv(pair.server, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0; }));
        }
        EXPECT_TRUE(eventually([&] { return request_waits(pair.server) == whole; })) << sent.substr(0, 40);
    }
}

// Every newcomer the listen queue holds counts, not only the one accepted.
TEST(HttpConnectionTable, NewcomersInTheListenQueueAreCounted) {
    const Listening listening;
    EXPECT_EQ(queued_newcomers(listening.fd()), 0u);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(listening.connect());
    EXPECT_TRUE(eventually([&] { return queued_newcomers(listening.fd()) == 3; }));
    for (const int client : clients) ::close(client);
}

TEST(HttpConnectionTable, FreeDescriptorsAreTheLimitLessThoseOpen) {
    const auto free = free_descriptors();
    ASSERT_TRUE(free.has_value());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(free_descriptors(), *free - 2);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(free_descriptors(), free);
}

// The default cap leaves the descriptors the process holds already, and a few of the
// server's own, out of its count.
TEST(HttpConnectionTable, TheDefaultCapCountsDescriptorsAlreadyOpen) {
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        held.insert(held.end(), {ends[0], ends[1]});
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto free = free_descriptors();
    ASSERT_TRUE(free.has_value());
    rlimit lowered = saved;
    lowered.rlim_cur = saved.rlim_cur - *free + 40;  // 40 more may open
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t cap = default_limits().max_connections;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (const int fd : held) ::close(fd);
    EXPECT_EQ(cap, 40u - 8u);
}

// ---- a session closed by the table

// Everything the client receives until the server ends the connection (or a few seconds pass).
std::string read_to_end(int fd, asio::io_context& io) {
    std::string received;
    char chunk[65536];
    for (int round = 0; round < 5000; ++round) {
        io.poll();
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return received;
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    ADD_FAILURE() << "the connection did not end";
    return received;
}

// A session that ends leaves the table before it closes its socket (the table never looks
// at a descriptor no longer its connection's), and tells a waiting newcomer of room only
// after the close (a newcomer waiting for a descriptor gets one).
TEST(HttpSessionClosed, ASessionLeavesBeforeItsCloseAndTellsOfRoomAfter) {
    asio::io_context io;
    const Listening listening;
    const auto table = ConnectionTable::create(1);
    std::atomic<int> told{0};
    table->on_room([&] { ++told; });
    TcpPair served(listening);
    TcpPair newcomer(listening);
    auto admitted = table->admit(served.server);
    ASSERT_TRUE(admitted.registration);
    ASSERT_FALSE(table->admit(newcomer.server).registration);  // it waits for room
    auto stream = std::make_unique<boost::beast::tcp_stream>(io);
    stream->socket().assign(asio::ip::tcp::v4(), served.server);
    const int descriptor = std::exchange(served.server, -1);  // the session's now
    std::optional<ConnectionTable::Registration> in_at_close;
    int told_at_close = -1;
    const testing::During closing(testing::KernelCall::Close, [&](int fd) {
        if (fd != descriptor || told_at_close >= 0) return;
        told_at_close = told;
        auto admitted_then = table->admit(newcomer.server);
        if (admitted_then.registration) in_at_close.emplace(std::move(*admitted_then.registration));
    });
    RequestHandler unused = [](HttpRequest, const Peer&) -> asio::awaitable<HttpResponse> { co_return HttpResponse{}; };
    asio::co_spawn(io, run_session(std::move(stream), std::move(*admitted.registration), unused, {}),
                   asio::detached);
    ::close(std::exchange(served.client, -1));  // the client leaves
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(told_at_close, 0);
    EXPECT_TRUE(in_at_close.has_value());
    EXPECT_GE(told.load(), 1);
}

// A request waiting its turn when the table closes its connection for a newcomer is
// answered 503, whole, and nothing else: whether its handler's answer comes just before
// the mark, just after, or never.
TEST(HttpSessionClosed, ARequestWaitingItsTurnGetsA503AndNothingElse) {
    enum class Handler { AnswersBeforeTheMark, AnswersAfterIt, NeverAnswers };
    for (const Handler order : {Handler::AnswersBeforeTheMark, Handler::AnswersAfterIt, Handler::NeverAnswers}) {
        SCOPED_TRACE(static_cast<int>(order));
        asio::io_context io;
        const Listening listening;
        const auto table = ConnectionTable::create(1, at_once);
        TcpPair queued(listening);
        auto admitted = table->admit(queued.server);
        ASSERT_TRUE(admitted.registration);
        auto stream = std::make_unique<boost::beast::tcp_stream>(io);
        stream->socket().assign(asio::ip::tcp::v4(), queued.server);
        queued.server = -1;  // the session's now
        // The request waits its turn until the gate opens, then is answered 2 MB.
        asio::steady_timer gate(io, Clock::time_point::max());
        bool waiting = false;
        RequestHandler handler = [&](HttpRequest, const Peer& peer) -> asio::awaitable<HttpResponse> {
            auto turn = peer.wait_turn([&](const Peer& apart) -> asio::awaitable<std::optional<HttpResponse>> {
                waiting = true;
                co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)apart.working();
                HttpResponse response{boost::beast::http::status::ok, 11};
                response.body() = std::string(2 << 20, 'a');
                response.prepare_payload();
                co_return response;
            });
            const std::optional<HttpResponse> answered = co_await std::move(turn);
            co_return answered.value_or(HttpResponse{boost::beast::http::status::service_unavailable, 11});
        };
        asio::co_spawn(io, run_session(std::move(stream), std::move(*admitted.registration), handler, {}),
                       asio::detached);
        const std::string request = "GET /api/trades HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(::send(queued.client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(eventually([&] {
            io.poll();
            return waiting;
        }));
        TcpPair newcomer(listening);
        if (order == Handler::AnswersBeforeTheMark) gate.cancel();
        const auto place = table->admit(newcomer.server);
        EXPECT_TRUE(place.registration.has_value());
        if (order == Handler::AnswersAfterIt) gate.cancel();
        EXPECT_EQ(read_to_end(queued.client, io),
                  "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        gate.cancel();
        io.run_for(std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace vyr::http

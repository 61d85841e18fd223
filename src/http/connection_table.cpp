#include "http/connection_table.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

namespace vyr::http {

// A connection's standing, in one word that the session and the table change by
// compare-and-swap: its phase (high bits) and its last progress (steady-clock
// ticks); `closed` once the table took it out to be closed.
struct ConnectionTable::Connection {
    boost::asio::any_io_executor executor;       // the session's own; stream is touched only there
    boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
    int descriptor = -1;                         // for the kernel's counts and a look at waiting bytes
    std::atomic<std::uint64_t> standing{0};
    std::atomic<std::uint64_t> taken{0};  // answer bytes the client had taken at the last progress
    // Its place in the table; guarded by its mutex, and the end once it is out.
    std::list<std::shared_ptr<Connection>>::iterator at;
    bool listed = false;
    std::atomic<bool> last = false;  // its answer is its last, for a newcomer
};

namespace {

using Connection = ConnectionTable::Connection;

constexpr int phase_shift = 60;
constexpr std::uint64_t since_mask = (std::uint64_t{1} << phase_shift) - 1;
constexpr std::uint64_t closed = ~std::uint64_t{0};

std::int64_t ticks_of(Clock::time_point at) { return at.time_since_epoch().count(); }
Clock::time_point time_of(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

std::uint64_t standing_of(Phase phase, std::int64_t since) {
    const auto ticks = static_cast<std::uint64_t>(std::clamp<std::int64_t>(since, 0, since_mask));
    return (static_cast<std::uint64_t>(phase) << phase_shift) | ticks;
}
Phase phase_of(std::uint64_t standing) { return static_cast<Phase>(standing >> phase_shift); }
std::int64_t since_of(std::uint64_t standing) { return static_cast<std::int64_t>(standing & since_mask); }

// The kernel's TCP_INFO as far as the bytes sent: the C library's declaration ends
// earlier, and the kernel only ever appends fields.
struct TcpCounts {
    tcp_info known;
    std::array<std::byte, 144 - sizeof(tcp_info)> before_unsent;
    std::uint32_t unsent;  // bytes written and not sent yet
    std::array<std::byte, 200 - 148> before_sent;
    std::uint64_t bytes_sent;     // data bytes sent, a retransmitted one again
    std::uint64_t bytes_retrans;  // of those, retransmitted
};
static_assert(offsetof(TcpCounts, unsent) == 144 && offsetof(TcpCounts, bytes_sent) == 200);

std::optional<TcpCounts> tcp_counts(int descriptor) {
    TcpCounts counts{};
    socklen_t size = sizeof counts;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &counts, &size) != 0 || size < sizeof counts) {
        return std::nullopt;
    }
    return counts;
}

// What the client has taken of answers: the bytes that left the socket for it, which
// its window lets go only as it reads, and when the last of them left (the kernel's
// counts, free of the lag of its acknowledgements).
struct Taken {
    std::uint64_t bytes;
    std::int64_t at;  // steady-clock ticks
};

Taken taken_of(const TcpCounts& counts, std::int64_t now) {
    const auto ago = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(counts.known.tcpi_last_data_sent));
    return {counts.bytes_sent - counts.bytes_retrans, now - ago.count()};
}

// Moves the progress of a connection whose answer goes out to the time its client
// last took bytes, when it has taken some since the last progress. Its standing after.
std::uint64_t refresh(Connection& connection, std::uint64_t standing, const Taken& taken) {
    if (standing == closed || phase_of(standing) != Phase::Writing) return standing;
    std::uint64_t before = connection.taken.load();
    if (taken.bytes <= before) return standing;
    const std::uint64_t moved = standing_of(Phase::Writing, std::max(since_of(standing), taken.at));
    if (!connection.standing.compare_exchange_strong(standing, moved)) return standing;
    while (before < taken.bytes && !connection.taken.compare_exchange_weak(before, taken.bytes)) {
    }
    return moved;
}

// The same, asking the kernel; nothing for a socket that is not TCP.
std::uint64_t refresh(Connection& connection, std::uint64_t standing, std::int64_t now) {
    if (standing == closed || phase_of(standing) != Phase::Writing) return standing;
    const auto counts = tcp_counts(connection.descriptor);
    return counts ? refresh(connection, standing, taken_of(*counts, now)) : standing;
}

// Whether a whole request head waits in the socket, as far as a look without taking shows.
// The descriptor may have been closed by its session a moment ago (and even reused):
// a look then misjudges one connection, and takes nothing from anyone.
bool request_waits(int descriptor) {
    std::array<char, 16 * 1024> bytes;
    const ssize_t n = ::recv(descriptor, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    // More than a head can hold: its answer, an error status, is owed all the same.
    if (static_cast<std::size_t>(n) == bytes.size()) return true;
    return std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// Changes the connection's standing as `next` says, by compare-and-swap, unless it is
// closed or `next` gives nullopt; whether it changed.
template <class Next>
bool change(Connection& connection, Next next) {
    std::uint64_t standing = connection.standing.load();
    while (standing != closed) {
        const std::optional<std::uint64_t> to = next(standing);
        if (!to) return false;
        if (connection.standing.compare_exchange_weak(standing, *to)) return true;
    }
    return false;
}

}  // namespace

// ---- a registration

ConnectionTable::Registration::~Registration() {
    if (table_) table_->left(connection_);
}

bool ConnectionTable::Registration::claim() const {
    return change(*connection_, [](std::uint64_t standing) { return standing_of(Phase::Busy, since_of(standing)); });
}

// Busy belongs to the session alone: the table never changes it.
void ConnectionTable::Registration::request_read(bool whole) const {
    const std::uint64_t standing = connection_->standing.load();
    connection_->standing = whole ? standing_of(Phase::Busy, ticks_of(Clock::now()))
                                  : standing_of(Phase::Idle, since_of(standing));
}

void ConnectionTable::Registration::queued() const {
    change(*connection_, [](std::uint64_t standing) -> std::optional<std::uint64_t> {
        if (phase_of(standing) != Phase::Busy) return std::nullopt;
        return standing_of(Phase::Queued, since_of(standing));
    });
}

void ConnectionTable::Registration::building() const {
    change(*connection_, [](std::uint64_t standing) -> std::optional<std::uint64_t> {
        if (phase_of(standing) != Phase::Queued) return std::nullopt;
        return standing_of(Phase::Busy, since_of(standing));
    });
}

void ConnectionTable::Registration::writing() const {
    const std::int64_t now = ticks_of(Clock::now());
    if (const auto counts = tcp_counts(connection_->descriptor)) connection_->taken = taken_of(*counts, now).bytes;
    connection_->standing = standing_of(Phase::Writing, now);
}

bool ConnectionTable::Registration::written(bool request_buffered) const {
    return change(*connection_, [request_buffered](std::uint64_t standing) {
        return request_buffered ? standing_of(Phase::Busy, ticks_of(Clock::now()))
                                : standing_of(Phase::Idle, since_of(standing));
    });
}

ConnectionTable::Registration::Progress ConnectionTable::Registration::progress() const {
    const std::int64_t now = ticks_of(Clock::now());
    std::uint64_t standing = connection_->standing.load();
    if (standing == closed) return {Clock::now()};
    const auto counts = tcp_counts(connection_->descriptor);
    if (counts) standing = refresh(*connection_, standing, taken_of(*counts, now));
    return {time_of(since_of(standing)), !counts || counts->unsent == 0};
}

bool ConnectionTable::Registration::last_answer() const {
    std::int64_t wanted = table_->last_answers_wanted_.load();
    while (wanted > 0) {
        if (table_->last_answers_wanted_.compare_exchange_weak(wanted, wanted - 1)) {
            ++table_->last_answers_going_;
            connection_->last = true;
            return true;
        }
    }
    return false;
}

// ---- the table

void ConnectionTable::left(const std::shared_ptr<Connection>& connection) {
    std::function<void()> notify;
    {
        std::lock_guard guard(mutex_);
        connection->stream = nullptr;  // on the session's executor, like every close
        if (connection->listed) connections_.erase(connection->at);
        if (connection->last) --last_answers_going_;
        if (newcomer_waits_) notify = notify_room_;
    }
    if (notify) notify();
}

void ConnectionTable::close(std::shared_ptr<Connection> connection, Phase phase) {
    if (!connection) return;
    const auto executor = connection->executor;
    boost::asio::post(executor, [connection = std::move(connection), phase] {
        if (connection->stream == nullptr) return;
        auto& socket = connection->stream->socket();
        if (phase == Phase::Writing) reset(socket);
        if (phase == Phase::Queued) {
            // Nothing else is written while the request waits; the answer is small enough
            // for the socket to take at once.
            constexpr std::string_view busy =
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            (void)::send(socket.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::shutdown(socket.native_handle(), SHUT_WR);
        }
        connection->stream->close();
    });
}

void reset(boost::asio::ip::tcp::socket& socket) {
    const linger at_once{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
}

ConnectionTable::Pick ConnectionTable::pick(std::optional<Clock::duration> idle_grace, Clock::duration writing_grace) {
    const std::int64_t now = ticks_of(Clock::now());
    // When a standing's connection may go; nullopt: never.
    auto free_at = [&](std::uint64_t standing) -> std::optional<std::int64_t> {
        switch (phase_of(standing)) {
            case Phase::Idle:
                if (!idle_grace) return std::nullopt;
                return since_of(standing) + idle_grace->count();
            case Phase::Queued:
                if (!idle_grace) return std::nullopt;
                return since_of(standing) + writing_grace.count();
            case Phase::Writing:
                return since_of(standing) + writing_grace.count();
            default:
                return std::nullopt;
        }
    };
    // The order they go in: by their last progress, Queued ones after all others.
    auto rank = [](std::uint64_t standing) {
        const auto since = static_cast<std::uint64_t>(since_of(standing));
        return phase_of(standing) == Phase::Queued ? since | (std::uint64_t{1} << phase_shift) : since;
    };
    std::optional<std::int64_t> next;
    auto later = [&next](std::int64_t at) { next = std::min(next.value_or(at), at); };
    candidates_.clear();
    for (auto at = connections_.begin(); at != connections_.end(); ++at) {
        const std::uint64_t standing = (*at)->standing.load();
        if (standing == closed) continue;
        const auto free = free_at(standing);
        if (!free) continue;
        if (*free > now) {
            later(*free);
        } else {
            candidates_.emplace_back(rank(standing), at);
        }
    }
    // Usually the first in order goes: a heap finds it in linear time, and the next
    // ones only when the first has made progress meanwhile.
    const auto after = [](const auto& a, const auto& b) { return a.first > b.first; };
    std::ranges::make_heap(candidates_, after);
    while (!candidates_.empty()) {
        std::ranges::pop_heap(candidates_, after);
        const auto at = candidates_.back().second;
        candidates_.pop_back();
        Connection& connection = **at;
        std::uint64_t standing = connection.standing.load();
        if (standing == closed || !free_at(standing)) continue;  // claimed meanwhile
        standing = refresh(connection, standing, now);
        if (const auto free = free_at(standing); *free > now) {
            later(*free);
            continue;
        }
        // A whole request waiting to be taken is progress; behind an answer that is not
        // taken, it is not.
        if (phase_of(standing) == Phase::Idle && request_waits(connection.descriptor)) {
            const std::uint64_t moved = standing_of(Phase::Idle, now);
            if (connection.standing.compare_exchange_strong(standing, moved)) later(*free_at(moved));
            continue;
        }
        if (connection.standing.compare_exchange_strong(standing, closed)) {
            std::shared_ptr<Connection> taken = std::move(*at);
            taken->listed = false;
            connections_.erase(at);
            return {std::move(taken), phase_of(standing), std::nullopt};
        }
    }
    if (!next) return {};
    return {nullptr, Phase::Idle, time_of(*next)};
}

void ConnectionTable::newcomers_wait(std::size_t count) {
    std::lock_guard guard(mutex_);
    newcomer_waits_ = true;
    const auto wanted = static_cast<std::int64_t>(std::min(count, capacity_)) - last_answers_going_.load();
    last_answers_wanted_ = std::max<std::int64_t>(wanted, 0);
}

ConnectionTable::Admission ConnectionTable::admit(boost::beast::tcp_stream& stream,
                                                  boost::asio::any_io_executor executor) {
    auto connection = std::make_shared<Connection>();
    connection->executor = std::move(executor);
    connection->stream = &stream;
    connection->descriptor = stream.socket().native_handle();
    connection->standing = standing_of(Phase::Idle, ticks_of(Clock::now()));
    Pick picked;
    {
        std::lock_guard guard(mutex_);
        if (connections_.size() >= capacity_) {
            picked = pick(grace_, reader_stall_);
            if (!picked.closed) {
                newcomer_waits_ = true;
                return {std::nullopt, picked.next};
            }
        }
        connection->at = connections_.insert(connections_.end(), connection);
        connection->listed = true;
    }
    close(std::move(picked.closed), picked.phase);
    return {Registration(shared_from_this(), std::move(connection)), std::nullopt};
}

std::optional<Clock::time_point> ConnectionTable::make_room() {
    Pick picked;
    {
        std::lock_guard guard(mutex_);
        picked = pick(grace_, reader_stall_);
        newcomer_waits_ = true;
    }
    close(std::move(picked.closed), picked.phase);
    return picked.next;
}

bool ConnectionTable::close_stalled_reader() {
    Pick picked;
    {
        std::lock_guard guard(mutex_);
        picked = pick(std::nullopt, reader_stall_);
    }
    if (!picked.closed) return false;
    close(std::move(picked.closed), picked.phase);
    return true;
}

void ConnectionTable::on_room(std::function<void()> notify) {
    std::lock_guard guard(mutex_);
    notify_room_ = std::move(notify);
}

void ConnectionTable::room_found() {
    std::lock_guard guard(mutex_);
    newcomer_waits_ = false;
    last_answers_wanted_ = 0;
}

std::optional<std::size_t> free_descriptors() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return std::nullopt;
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(folder);
    open = open > 0 ? open - 1 : 0;  // the folder's own descriptor
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    return limit > open ? limit - open : 0;
}

}  // namespace vyr::http

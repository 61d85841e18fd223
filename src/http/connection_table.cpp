#include "http/connection_table.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

namespace vyr::http {
namespace {

constexpr int standing_shift = 60;
constexpr std::uint64_t since_mask = (std::uint64_t{1} << standing_shift) - 1;

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::int64_t since_of(std::uint64_t standing) { return static_cast<std::int64_t>(standing & since_mask); }

// Whether a whole request head waits in the socket, as far as a look without taking shows.
// The descriptor may have been closed by its session a moment ago (and even reused):
// a look then misjudges one connection's rank, and takes nothing from anyone.
bool request_waits(int descriptor) {
    std::array<char, 16 * 1024> bytes;
    const ssize_t n = ::recv(descriptor, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    // More than a head can hold: its answer, an error status, is owed all the same.
    if (static_cast<std::size_t>(n) == bytes.size()) return true;
    return std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

std::uint64_t ConnectionTable::standing_of(Waiting what, std::int64_t ticks) {
    const std::uint64_t since = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ticks, 1, since_mask));
    return (static_cast<std::uint64_t>(what) << standing_shift) | since;
}

std::uint64_t ConnectionTable::standing_now(Waiting what) { return standing_of(what, ticks_now()); }

Waiting ConnectionTable::kind_of(std::uint64_t standing) { return static_cast<Waiting>(standing >> standing_shift); }

// ---- a registration

ConnectionTable::Registration::~Registration() {
    if (!table_) return;  // moved from
    connection_->stream = nullptr;  // on the session's executor, like every close
    std::lock_guard guard(table_->mutex_);
    if (!connection_->closing) table_->connections_.erase(at_);  // one being closed has left already
}

void ConnectionTable::Registration::waiting(Waiting what) const {
    connection_->standing = standing_now(what);
}

void ConnectionTable::Registration::working() const { connection_->standing = 0; }

std::optional<std::uint64_t> ConnectionTable::Registration::claim() const {
    std::uint64_t standing = connection_->standing.load();
    while (standing != closed_mark) {
        if (connection_->standing.compare_exchange_weak(standing, 0)) return standing;
    }
    return std::nullopt;
}

void ConnectionTable::Registration::put_back(std::uint64_t standing) const { connection_->standing = standing; }

// ---- the table

std::shared_ptr<ConnectionTable::Connection> ConnectionTable::take_out(
    std::list<std::shared_ptr<Connection>>::iterator at) {
    std::shared_ptr<Connection> taken = std::move(*at);
    taken->closing = true;
    connections_.erase(at);
    return taken;
}

void ConnectionTable::close(std::shared_ptr<Connection> connection) {
    if (!connection) return;
    const auto executor = connection->executor;
    boost::asio::post(executor, [connection = std::move(connection)] {
        if (connection->stream != nullptr) connection->stream->close();
    });
}

bool ConnectionTable::stopped_reading(std::uint64_t standing, std::int64_t now) const {
    return kind_of(standing) == Waiting::Reading && now - since_of(standing) >= reader_stall_.count();
}

std::shared_ptr<ConnectionTable::Connection> ConnectionTable::take_first_to_close() {
    const std::int64_t now = ticks_now();
    std::vector<Candidate>& candidates = candidates_;
    candidates.clear();
    for (auto at = connections_.begin(); at != connections_.end(); ++at) {
        const std::uint64_t standing = (*at)->standing.load();
        if (standing == 0 || standing == closed_mark) continue;
        std::uint64_t rank = standing;
        // A reader that has stopped waits on its peer; one still reading goes last.
        if (stopped_reading(standing, now)) {
            rank = standing_of(Waiting::Peer, since_of(standing));
        }
        candidates.push_back({rank, standing, at});
    }
    // Usually the first in rank goes: a heap finds it in linear time, and the next ones
    // only when the first holds a request.
    const auto later = [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; };
    std::ranges::make_heap(candidates, later);
    while (!candidates.empty()) {
        std::ranges::pop_heap(candidates, later);
        const Candidate candidate = candidates.back();
        candidates.pop_back();
        Connection& connection = **candidate.at;
        const Waiting kind = kind_of(candidate.standing);
        // A request that has arrived, not yet taken from the socket, is work owed.
        if ((kind == Waiting::Request || kind == Waiting::Peer) && request_waits(connection.descriptor)) continue;
        // The session may have claimed it meanwhile: then it works and stays.
        std::uint64_t expected = candidate.standing;
        if (connection.standing.compare_exchange_strong(expected, closed_mark)) return take_out(candidate.at);
    }
    return nullptr;
}

std::optional<ConnectionTable::Registration> ConnectionTable::admit(boost::beast::tcp_stream& stream,
                                                                    boost::asio::any_io_executor executor) {
    auto connection = std::make_shared<Connection>();
    connection->executor = std::move(executor);
    connection->stream = &stream;
    connection->descriptor = stream.socket().native_handle();
    connection->standing = standing_of(Waiting::Request, ticks_now());
    std::shared_ptr<Connection> evicted;
    std::list<std::shared_ptr<Connection>>::iterator at;
    {
        std::lock_guard guard(mutex_);
        if (connections_.size() >= capacity_) {
            evicted = take_first_to_close();
            if (!evicted) return std::nullopt;
        }
        at = connections_.insert(connections_.end(), connection);
    }
    close(std::move(evicted));
    return std::optional<Registration>(std::in_place, shared_from_this(), at, std::move(connection));
}

bool ConnectionTable::make_room() {
    std::shared_ptr<Connection> evicted;
    {
        std::lock_guard guard(mutex_);
        evicted = take_first_to_close();
    }
    if (!evicted) return false;
    close(std::move(evicted));
    return true;
}

bool ConnectionTable::close_stalled_reader() {
    std::shared_ptr<Connection> stalled;
    {
        std::lock_guard guard(mutex_);
        const std::int64_t now = ticks_now();
        auto first = connections_.end();
        std::uint64_t first_standing = 0;
        for (auto at = connections_.begin(); at != connections_.end(); ++at) {
            const std::uint64_t standing = (*at)->standing.load();
            if (!stopped_reading(standing, now)) continue;
            if (first == connections_.end() || standing < first_standing) {
                first = at;
                first_standing = standing;
            }
        }
        if (first == connections_.end()) return false;
        if (!(*first)->standing.compare_exchange_strong(first_standing, closed_mark)) return false;
        stalled = take_out(first);
    }
    close(std::move(stalled));
    return true;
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

// The open connections of a server, capped: at the cap, a connection that waits
// is closed to make room for a newcomer, in an order that never sacrifices an
// answer being read to one that merely waits, nor ever a request that has arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vyr::http {

// What an open connection waits for, in the order connections are closed to make
// room; within one kind, the one that has waited longest goes first.
enum class Waiting : std::uint8_t {
    Request = 1,  // a whole request: a new connection that has sent none, or a head begun
    Peer = 2,     // its peer, between requests
    Answer = 3,   // its answer's turn to be built
    // Its peer, taking an answer: closed last, while it reads; once it has taken
    // nothing for the table's stall time, it counts as waiting on its peer since then.
    Reading = 4,
};

// How long an answer's reader may take nothing before it counts as having stopped.
inline constexpr std::chrono::steady_clock::duration default_reader_stall = std::chrono::seconds(2);

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    struct Connection {
        boost::asio::any_io_executor executor;       // the session's own; stream is touched only there
        boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
        int descriptor = -1;                         // for a look at bytes waiting in the socket
        // What it waits for (high bits) and since when (steady-clock ticks); 0 while
        // working, never closed; `closed_mark` once taken out to be closed.
        std::atomic<std::uint64_t> standing{0};
        bool closing = false;  // out of the table; guarded by its mutex
    };

    // Its connection's place in the table, until it goes.
    class Registration {
    public:
        Registration(std::shared_ptr<ConnectionTable> table, std::list<std::shared_ptr<Connection>>::iterator at,
                     std::shared_ptr<Connection> connection)
            : table_(std::move(table)), at_(at), connection_(std::move(connection)) {}
        Registration(Registration&& other) noexcept = default;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        ~Registration();

        void waiting(Waiting what) const;
        void working() const;
        // The reader has taken more of its answer.
        void read_on() const { waiting(Waiting::Reading); }

        // Before bytes are taken from the socket: the connection works from here on,
        // so no byte it has received is out of the table's sight. Gives the standing
        // it had, for put_back; nullopt when it is being closed to make room.
        [[nodiscard]] std::optional<std::uint64_t> claim() const;
        void put_back(std::uint64_t standing) const;

    private:
        std::shared_ptr<ConnectionTable> table_;
        std::list<std::shared_ptr<Connection>>::iterator at_;
        std::shared_ptr<Connection> connection_;
    };

    [[nodiscard]] static std::shared_ptr<ConnectionTable> create(
        std::size_t capacity, std::chrono::steady_clock::duration reader_stall = default_reader_stall) {
        return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity, reader_stall));
    }

    // Registers a new connection, waiting for its first request. When the table is
    // full, a waiting connection is closed to make room; when none can be, the
    // newcomer is not registered (nullopt) and may try again later.
    [[nodiscard]] std::optional<Registration> admit(boost::beast::tcp_stream& stream,
                                                    boost::asio::any_io_executor executor);

    // Closes the connection that would make room first, full or not (the process
    // is out of descriptors). False when none can be closed.
    bool make_room();

    // Closes the reader that has taken nothing for longest, once that is longer than
    // the stall time. False when no reader has stopped.
    bool close_stalled_reader();

    [[nodiscard]] std::size_t capacity() const { return capacity_; }

    // A standing: what it waits for, and since `ticks` (steady-clock ticks), or since now.
    [[nodiscard]] static std::uint64_t standing_of(Waiting what, std::int64_t ticks);
    [[nodiscard]] static std::uint64_t standing_now(Waiting what);
    [[nodiscard]] static Waiting kind_of(std::uint64_t standing);
    static constexpr std::uint64_t closed_mark = ~std::uint64_t{0};

private:
    ConnectionTable(std::size_t capacity, std::chrono::steady_clock::duration reader_stall)
        : capacity_(capacity), reader_stall_(reader_stall) {}

    // A waiting connection by the rank it is closed in.
    struct Candidate {
        std::uint64_t rank;
        std::uint64_t standing;
        std::list<std::shared_ptr<Connection>>::iterator at;
    };

    // Takes the connection that goes first out of the table; null when none can go.
    // Called with the mutex held.
    std::shared_ptr<Connection> take_first_to_close();
    // Whether a standing is a reader's that has taken nothing for the stall time.
    [[nodiscard]] bool stopped_reading(std::uint64_t standing, std::int64_t now) const;
    std::shared_ptr<Connection> take_out(std::list<std::shared_ptr<Connection>>::iterator at);
    static void close(std::shared_ptr<Connection> connection);

    std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> connections_;  // open and not being closed
    std::size_t capacity_;
    std::chrono::steady_clock::duration reader_stall_;
    std::vector<Candidate> candidates_;  // take_first_to_close's, kept for its capacity
};

// The descriptors this process may still open (its limit less those open), or
// nullopt when there is no limit or they cannot be counted.
[[nodiscard]] std::optional<std::size_t> free_descriptors();

}  // namespace vyr::http

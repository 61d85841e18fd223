// The open connections of a server, capped. One rule picks the connection to close
// when room is needed: the one that has made no progress for longest, once that is
// longer than its grace (a newcomer's request has a moment to arrive, a reader may
// pause); never one whose request is being read or built, and one whose request waits
// its turn only when no other can go (it is answered 503). Progress is being accepted,
// a whole request having arrived, and answer bytes taken by the client (as the kernel
// counts them). Bytes of an unfinished head are no progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vyr::http {

using Clock = std::chrono::steady_clock;

// What a connection does; the table never closes a Busy one, and a Queued one only
// when no Idle or Writing one can go.
enum class Phase : std::uint8_t {
    Idle = 1,     // waits for a whole request: a new connection, or between requests
    Writing = 2,  // an answer goes out
    Queued = 3,   // its request waits its turn to be built (a 503 answers it when closed)
    Busy = 4,     // takes bytes from its socket, or handles a whole request
};

// How long a connection that waits for a request keeps its place after its last progress
// before room may be made of it: a newcomer's request has time to arrive.
inline constexpr Clock::duration default_idle_grace = std::chrono::milliseconds(50);
// How long a client may take nothing of its answer before it counts as having stopped:
// then room may be made of it, for a newcomer or for the answer budget. A request that
// has waited this long for its turn to be built may be answered 503 for a newcomer.
inline constexpr Clock::duration default_reader_stall = std::chrono::seconds(2);

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    struct Connection;

    // Its connection's place in the table, until it goes. Used on the session's executor.
    class Registration {
    public:
        Registration(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Connection> connection)
            : table_(std::move(table)), connection_(std::move(connection)) {}
        Registration(Registration&& other) noexcept = default;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        ~Registration();

        // Before bytes are taken from the socket: Busy from here on, so that no byte the
        // server holds is out of the table's sight. False when it is being closed.
        [[nodiscard]] bool claim() const;
        // After bytes were taken: a whole request (Busy, progress now), or still Idle as before.
        void request_read(bool whole) const;
        // From Busy: the request waits its turn (Queued, progress as it arrived), and back.
        void queued() const;
        void building() const;
        // From Busy: the answer goes out (Writing, progress now).
        void writing() const;
        // The answer is written and sent: the next request is read (Busy; false when it is
        // being closed), or none is there yet (Idle since the last progress; false likewise).
        [[nodiscard]] bool written(bool request_buffered) const;
        // Stamps progress when the client has taken answer bytes since the last look.
        struct Progress {
            Clock::time_point last;  // the last progress
            bool all_sent = true;    // the kernel has sent every byte written so far
        };
        [[nodiscard]] Progress progress() const;
        // Whether this answer should be the connection's last, so that a waiting newcomer
        // gets its place.
        [[nodiscard]] bool last_answer() const;

    private:
        std::shared_ptr<ConnectionTable> table_;
        std::shared_ptr<Connection> connection_;
    };

    // A newcomer let in, or the time a connection may first be closed for it (nullopt:
    // none can be yet; it waits for room).
    struct Admission {
        std::optional<Registration> registration;
        std::optional<Clock::time_point> retry_at;
    };

    [[nodiscard]] static std::shared_ptr<ConnectionTable> create(std::size_t capacity,
                                                                 Clock::duration grace = default_idle_grace,
                                                                 Clock::duration reader_stall = default_reader_stall) {
        return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity, grace, reader_stall));
    }

    // Registers a new connection, Idle since now. When the table is full, the rule
    // closes one to make room; when none may go, the newcomer is not registered (and
    // newcomers_wait says how many wait).
    [[nodiscard]] Admission admit(boost::beast::tcp_stream& stream, boost::asio::any_io_executor executor);

    // Room for a newcomer the process has no descriptor for: as at the cap, full or not.
    // When none could go, the time one may (nullopt: none known; also when one went,
    // and room comes as it leaves).
    std::optional<Clock::time_point> make_room();

    // That many newcomers wait for room: as many answers (less those already going)
    // are asked to be their connections' last.
    void newcomers_wait(std::size_t count);

    // Closes the Writing connection whose client has taken nothing for longest, once
    // that is the reader stall time or more. False when there is none.
    bool close_stalled_reader();

    // Called (on any thread) whenever a connection leaves while a newcomer waits for room.
    void on_room(std::function<void()> notify);
    // The newcomer got its place: no more last answers are asked for it.
    void room_found();

    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    ConnectionTable(std::size_t capacity, Clock::duration grace, Clock::duration reader_stall)
        : capacity_(capacity), grace_(grace), reader_stall_(reader_stall) {}

    // The connection the rule closes first, taken out of the table: a Writing one
    // without progress for `writing_grace`, or an Idle one for `idle_grace`, and only
    // when none of those can go, a Queued one for `writing_grace` (no idle grace: Idle
    // and Queued ones stay). Else the earliest time one may go (none while none can).
    // Called with the mutex held.
    struct Pick {
        std::shared_ptr<Connection> closed;
        Phase phase = Phase::Idle;  // the one it had
        std::optional<Clock::time_point> next;
    };
    Pick pick(std::optional<Clock::duration> idle_grace, Clock::duration writing_grace);
    void left(const std::shared_ptr<Connection>& connection);
    // Closes it on its session's executor: a Writing one with a reset, a Queued one
    // after a 503 to its request.
    static void close(std::shared_ptr<Connection> connection, Phase phase);

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> connections_;  // open and not being closed
    std::size_t capacity_;
    Clock::duration grace_;
    Clock::duration reader_stall_;
    std::vector<std::pair<std::uint64_t, std::list<std::shared_ptr<Connection>>::iterator>> candidates_;
    std::atomic<std::int64_t> last_answers_wanted_{0};
    std::atomic<std::int64_t> last_answers_going_{0};  // answered last, their connections not yet gone
    bool newcomer_waits_ = false;                       // for room; guarded by the mutex
    std::function<void()> notify_room_;     // guarded by the mutex
};

// Closes a connection whose client takes nothing of its answer: at once, with a reset,
// so that the kernel lets go of the bytes it still holds for it.
void reset(boost::asio::ip::tcp::socket& socket);

// The descriptors this process may still open (its limit less those open), or
// nullopt when there is no limit or they cannot be counted.
[[nodiscard]] std::optional<std::size_t> free_descriptors();

}  // namespace vyr::http

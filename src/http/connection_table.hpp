// The open connections of a server, capped. One rule picks the connection to close
// when room is needed: the one that has made no progress for longest, once that is
// longer than its grace (a newcomer's first request has time to arrive, a reader may
// pause); never one whose request is being read or built, and one whose request waits
// its turn only when no other can go. Progress is being accepted, a whole request
// having arrived, and answer bytes taken by the client (as the kernel counts them).
// Bytes of an unfinished head are no progress.
//
// Each connection has one owner, its session: only the session touches its socket. The
// table decides and marks the connection it closes, with one compare-and-swap, and wakes
// its session, which ends as the phase it was marked in says. Every move of the session
// is a compare-and-swap that fails on the mark.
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
#include <utility>
#include <vector>

namespace vyr::http {

using Clock = std::chrono::steady_clock;

// What a connection does. The table never closes a Busy one, and a Queued one only
// when no other can go.
enum class Phase : std::uint8_t {
    New = 1,      // waits for its first request
    Idle = 2,     // waits for its next request
    Writing = 3,  // an answer goes out
    Queued = 4,   // its request waits its turn to be built (a 503 answers it when closed)
    Busy = 5,     // takes bytes from its socket, or handles a whole request
};

// How long a connection that waits for a request keeps its place after its last progress
// before room may be made of it; new ones too, when those silent for as long fill more
// than half of the table.
inline constexpr Clock::duration default_idle_grace = std::chrono::milliseconds(50);
// How long a new connection keeps its place for its first request: long enough for a
// slow link's round trip.
inline constexpr Clock::duration default_first_request_grace = std::chrono::seconds(1);
// How long a client may take nothing of its answer before it counts as having stopped:
// then room may be made of it, for a newcomer or for the answer budget. A request that
// has waited this long for its turn to be built may be answered 503 for a newcomer.
inline constexpr Clock::duration default_reader_stall = std::chrono::seconds(2);

struct TableGraces {
    Clock::duration idle = default_idle_grace;
    Clock::duration first_request = default_first_request_grace;
    Clock::duration reader_stall = default_reader_stall;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    struct Connection;

    // The moves of a connection's phase, for its session and the handler of its request.
    // Each fails (false) once the connection is marked to be closed, or has left.
    class Moves {
    public:
        explicit Moves(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

        // Before bytes are taken from the socket (New or Idle): Busy from here on, so that
        // no byte the server holds is out of the table's sight.
        [[nodiscard]] bool claim() const;
        // After bytes were taken: a whole request (Busy, progress now), or back to waiting
        // for one as before.
        [[nodiscard]] bool request_read(bool whole) const;
        // From Busy: the request waits its turn (Queued), and back.
        [[nodiscard]] bool queued() const;
        [[nodiscard]] bool building() const;
        // From Busy or Queued: the answer goes out (Writing, progress now).
        [[nodiscard]] bool writing() const;
        // The answer is written: the next request, already in hand, is handled (Busy,
        // progress now), or none is there yet (Idle since the last progress).
        [[nodiscard]] bool written(bool request_in_hand) const;

        // The answer's progress, after the socket took `accepted` bytes more: the last,
        // moved to when the client last took bytes when it has taken some since, as the
        // kernel counts them (see sent_counts). nullopt once marked.
        struct Progress {
            Clock::time_point last;
            bool all_sent = true;  // the kernel has sent every byte written so far
        };
        [[nodiscard]] std::optional<Progress> progress(std::size_t accepted) const;

        // The phase it had when the table marked it to be closed; nullopt while it is not.
        [[nodiscard]] std::optional<Phase> marked() const;

    protected:
        std::shared_ptr<Connection> connection_;
    };

    // Its connection's place in the table, until it leaves. Used on the session's executor.
    class Registration : public Moves {
    public:
        Registration(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Connection> connection)
            : Moves(std::move(connection)), table_(std::move(table)) {}
        Registration(Registration&& other) noexcept = default;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        // After its socket is closed: a newcomer waiting for a descriptor is told of room.
        ~Registration();

        // How the table wakes the session once it has marked it; called on any thread.
        void on_wake(std::function<void()> wake) const;
        // Out of the table, for good: before its socket is closed, so that the table never
        // looks at a descriptor that is no longer this connection's.
        void leave() const;
        // Whether this answer should be the connection's last, so that a waiting newcomer
        // gets its place.
        [[nodiscard]] bool last_answer() const;

    private:
        std::shared_ptr<ConnectionTable> table_;
    };

    // A newcomer let in, or the time a connection may first be closed for it (nullopt:
    // none can be yet; it waits for room).
    struct Admission {
        std::optional<Registration> registration;
        std::optional<Clock::time_point> retry_at;
    };

    [[nodiscard]] static std::shared_ptr<ConnectionTable> create(std::size_t capacity, TableGraces graces = {}) {
        return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity, graces));
    }

    // Registers a new connection on its socket's descriptor, New since now. When the table
    // is full, the rule closes one to make room; when none may go, the newcomer is not
    // registered (and newcomers_wait says how many wait).
    [[nodiscard]] Admission admit(int descriptor);

    // How many connections have ended (their sockets closed) so far: read before an accept,
    // it tells make_room whether a place was freed since.
    [[nodiscard]] std::uint64_t places_freed() const;

    // Room for `newcomers` the process had no descriptor for when it tried to accept, with
    // `freed` places freed then (places_freed()): as at the cap, full or not, one connection
    // for each; one marked for it counts as room coming until its socket is closed. When a
    // place was freed since, the shortage may be over: none is marked, and the accept is
    // tried again first.
    struct RoomMade {
        bool freed_since = false;
        // When none could go, the time one may (nullopt: none known; also when one went or
        // room is coming, and it comes as they leave).
        std::optional<Clock::time_point> next;
    };
    RoomMade make_room(std::size_t newcomers, std::uint64_t freed);

    // That many newcomers wait for room: as many answers (less those already going, and
    // room coming; either counts until its connection's socket is closed) are asked to be
    // their connections' last.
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
    ConnectionTable(std::size_t capacity, TableGraces graces) : capacity_(capacity), graces_(graces) {}

    // Marks the connection the rule closes first and takes it out of the table: a Writing
    // one without progress for the reader stall time, a New or Idle one past its grace
    // (only for a newcomer), and only when none of those can go, a Queued one waiting for
    // the stall time. Else the earliest time one may go (none while none can). Called with
    // the mutex held; the marked one is woken after it is released.
    struct Pick {
        std::function<void()> wake;          // of the connection marked, when its session has set one
        std::shared_ptr<Connection> marked;  // the one marked, if any
        std::optional<Clock::time_point> next;
    };
    Pick pick(bool for_newcomer);
    void left(Connection& connection);
    void room_freed(Connection& connection);

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> connections_;  // open and not marked
    std::size_t capacity_;
    TableGraces graces_;
    std::vector<std::pair<std::uint64_t, std::list<std::shared_ptr<Connection>>::iterator>> candidates_;
    std::atomic<std::int64_t> last_answers_wanted_{0};
    std::atomic<std::int64_t> last_answers_going_{0};  // answered last, their sockets not yet closed
    bool newcomer_waits_ = false;                       // for room; guarded by the mutex
    bool silent_crowd_ = false;                         // new connections that send nothing; guarded by the mutex
    std::size_t room_coming_ = 0;  // marked by make_room, their sockets not yet closed; guarded by the mutex
    std::atomic<std::uint64_t> places_freed_{0};  // connections ended, their sockets closed; changed under the mutex
    std::function<void()> notify_room_;                 // guarded by the mutex
};

}  // namespace vyr::http

#include "http/connection_table.hpp"

#include <algorithm>
#include <utility>

#include "http/kernel_view.hpp"

namespace vyr::http {

// A connection's standing, in one word that the session and the table change by
// compare-and-swap: the mark (top bit) once the table has taken it out to be closed or
// it has left, its phase, and its last progress (steady-clock ticks).
struct ConnectionTable::Connection {
    int descriptor = -1;  // for the kernel's counts and a look at waiting bytes, while listed
    std::atomic<std::uint64_t> standing{0};
    std::atomic<std::uint64_t> taken{0};    // answer bytes the client had taken at the last progress
    std::atomic<std::uint64_t> bytes_written{0};  // by the session to the socket
    bool answered = false;                // an answer has gone out; the session's own
    std::atomic<bool> last = false;       // its answer is its last, for a newcomer
    // Guarded by the table's mutex:
    std::list<std::shared_ptr<Connection>>::iterator at;  // its place while listed
    bool listed = false;
    bool gone = false;            // it has left
    bool makes_room = false;      // marked for a newcomer the process had no descriptor for
    std::function<void()> wake;  // its session's, once set
};

namespace {

using Connection = ConnectionTable::Connection;

constexpr int phase_shift = 59;
constexpr std::uint64_t since_mask = (std::uint64_t{1} << phase_shift) - 1;
constexpr std::uint64_t mark = std::uint64_t{1} << 63;

std::int64_t ticks_of(Clock::time_point at) { return at.time_since_epoch().count(); }
Clock::time_point time_of(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }
std::int64_t now_ticks() { return ticks_of(Clock::now()); }

std::uint64_t standing_of(Phase phase, std::int64_t since) {
    const auto ticks = static_cast<std::uint64_t>(std::clamp<std::int64_t>(since, 0, since_mask));
    return (static_cast<std::uint64_t>(phase) << phase_shift) | ticks;
}
Phase phase_of(std::uint64_t standing) { return static_cast<Phase>((standing & ~mark) >> phase_shift); }
std::int64_t since_of(std::uint64_t standing) { return static_cast<std::int64_t>(standing & since_mask); }
bool is_marked(std::uint64_t standing) { return (standing & mark) != 0; }
bool waits_for_request(Phase phase) { return phase == Phase::New || phase == Phase::Idle; }

// Changes the connection's standing as `next` says, by compare-and-swap, unless it is
// marked or `next` gives nullopt; whether it changed.
template <class Next>
bool change(Connection& connection, Next next) {
    std::uint64_t standing = connection.standing.load();
    while (!is_marked(standing)) {
        const std::optional<std::uint64_t> to = next(standing);
        if (!to) return false;
        if (connection.standing.compare_exchange_weak(standing, *to)) return true;
    }
    return false;
}

// A move from one phase to another, keeping the last progress or setting it to now.
bool move(Connection& connection, std::initializer_list<Phase> from, Phase to, bool progress_now) {
    return change(connection, [&](std::uint64_t standing) -> std::optional<std::uint64_t> {
        if (std::ranges::find(from, phase_of(standing)) == from.end()) return std::nullopt;
        return standing_of(to, progress_now ? now_ticks() : since_of(standing));
    });
}

// The kernel's counts of the connection's answer bytes.
std::optional<SentCounts> counts_of(const Connection& connection) {
    return sent_counts(connection.descriptor, connection.bytes_written.load());
}

// When the client last took answer bytes, when it has taken more than the connection's
// baseline (and then raises the baseline); nullopt when it has not, or the kernel does not say.
std::optional<std::int64_t> taken_since(Connection& connection, const std::optional<SentCounts>& counts,
                                        std::int64_t now) {
    if (!counts || !counts->taken) return std::nullopt;
    std::uint64_t before = connection.taken.load();
    if (*counts->taken <= before) return std::nullopt;
    while (before < *counts->taken && !connection.taken.compare_exchange_weak(before, *counts->taken)) {
    }
    const auto ago = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(counts->last_taken_ms_ago));
    return now - ago.count();
}

}  // namespace

// ---- the moves

bool ConnectionTable::Moves::claim() const {
    return move(*connection_, {Phase::New, Phase::Idle}, Phase::Busy, false);
}

bool ConnectionTable::Moves::request_read(bool whole) const {
    const Phase waiting = connection_->answered ? Phase::Idle : Phase::New;
    return move(*connection_, {Phase::Busy}, whole ? Phase::Busy : waiting, whole);
}

bool ConnectionTable::Moves::queued() const { return move(*connection_, {Phase::Busy}, Phase::Queued, false); }

bool ConnectionTable::Moves::building() const { return move(*connection_, {Phase::Queued}, Phase::Busy, false); }

bool ConnectionTable::Moves::writing() const {
    // The baseline before the move, so that the table never compares against an older one.
    if (const auto counts = counts_of(*connection_); counts && counts->taken) {
        connection_->taken = *counts->taken;
    }
    connection_->answered = true;
    return move(*connection_, {Phase::Busy, Phase::Queued}, Phase::Writing, true);
}

bool ConnectionTable::Moves::written(bool request_in_hand) const {
    return move(*connection_, {Phase::Writing}, request_in_hand ? Phase::Busy : Phase::Idle, request_in_hand);
}

std::optional<ConnectionTable::Moves::Progress> ConnectionTable::Moves::progress(std::size_t accepted) const {
    const std::int64_t now = now_ticks();
    connection_->bytes_written += accepted;
    const auto counts = counts_of(*connection_);
    const bool all_sent = !counts || !counts->unsent || *counts->unsent == 0;
    const auto taken_at = taken_since(*connection_, counts, now);
    std::uint64_t standing = connection_->standing.load();
    for (;;) {
        if (is_marked(standing)) return std::nullopt;
        std::int64_t since = since_of(standing);
        if (taken_at) since = std::max(since, *taken_at);
        if (phase_of(standing) != Phase::Writing || since == since_of(standing)) {
            return Progress{time_of(since_of(standing)), all_sent};
        }
        if (connection_->standing.compare_exchange_weak(standing, standing_of(Phase::Writing, since))) {
            return Progress{time_of(since), all_sent};
        }
    }
}

std::optional<Phase> ConnectionTable::Moves::marked() const {
    const std::uint64_t standing = connection_->standing.load();
    if (!is_marked(standing)) return std::nullopt;
    return phase_of(standing);
}

// ---- a registration

ConnectionTable::Registration::~Registration() {
    if (!table_) return;
    leave();
    table_->room_freed(*connection_);
}

void ConnectionTable::Registration::on_wake(std::function<void()> wake) const {
    std::lock_guard guard(table_->mutex_);
    connection_->wake = std::move(wake);
}

void ConnectionTable::Registration::leave() const { table_->left(*connection_); }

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

void ConnectionTable::left(Connection& connection) {
    std::lock_guard guard(mutex_);
    if (connection.gone) return;
    connection.gone = true;
    connection.standing.fetch_or(mark);
    connection.wake = nullptr;
    if (connection.listed) {
        connections_.erase(connection.at);
        connection.listed = false;
    }
}

void ConnectionTable::room_freed(Connection& connection) {
    std::function<void()> notify;
    {
        std::lock_guard guard(mutex_);
        ++places_freed_;
        if (connection.last) --last_answers_going_;
        if (connection.makes_room) {
            connection.makes_room = false;
            --room_coming_;
        }
        if (newcomer_waits_) notify = notify_room_;
    }
    if (notify) notify();
}

ConnectionTable::Pick ConnectionTable::pick(bool for_newcomer) {
    const std::int64_t now = now_ticks();
    const std::int64_t idle = graces_.idle.count();
    const std::int64_t stall = graces_.reader_stall.count();
    // New connections keep their place for their first request for its grace, unless they
    // are a silent crowd: those silent past the idle grace fill more than half of the
    // table, and until new ones no longer do. A crowd gives way as idle connections do.
    // Only a newcomer may close a new connection: the count is for it alone.
    if (for_newcomer) {
        std::size_t fresh = 0;
        std::size_t silent = 0;
        for (const auto& connection : connections_) {
            const std::uint64_t standing = connection->standing.load();
            if (phase_of(standing) != Phase::New) continue;
            ++fresh;
            silent += since_of(standing) + idle <= now;
        }
        silent_crowd_ = 2 * silent > connections_.size() || (silent_crowd_ && 2 * fresh > connections_.size());
    }
    const std::int64_t first = silent_crowd_ ? idle : graces_.first_request.count();
    // When a standing's connection may go; nullopt: never.
    auto free_at = [&](std::uint64_t standing) -> std::optional<std::int64_t> {
        const std::int64_t since = since_of(standing);
        switch (phase_of(standing)) {
            case Phase::New:
                if (!for_newcomer) return std::nullopt;
                return since + first;
            case Phase::Idle:
                if (!for_newcomer) return std::nullopt;
                return since + idle;
            case Phase::Queued:
                if (!for_newcomer) return std::nullopt;
                return since + stall;
            case Phase::Writing:
                return since + stall;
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
        if (is_marked(standing)) continue;
        const auto free = free_at(standing);
        if (!free) continue;
        if (*free > now) {
            // A new one is looked at again once silent past the idle grace (it may make a
            // crowd then), unless it is already: a time to look again is never past.
            const std::int64_t look = since_of(standing) + idle;
            later(phase_of(standing) == Phase::New && look > now ? std::min(*free, look) : *free);
        } else {
            candidates_.emplace_back(rank(standing), at);
        }
    }
    // Usually the first in order goes: a heap finds it in linear time, and the next
    // ones only when the first has made progress meanwhile. A compare-and-swap that
    // fails means the session moved meanwhile: the connection is judged again as it
    // stands now, and waits for those before it in order when it has fallen behind them.
    const auto after = [](const auto& a, const auto& b) { return a.first > b.first; };
    std::ranges::make_heap(candidates_, after);
    while (!candidates_.empty()) {
        std::ranges::pop_heap(candidates_, after);
        const auto at = candidates_.back().second;
        candidates_.pop_back();
        Connection& connection = **at;
        std::optional<std::optional<std::int64_t>> taken_at;  // looked up once
        for (std::uint64_t standing = connection.standing.load();;) {
            if (is_marked(standing) || !free_at(standing)) break;
            if (phase_of(standing) == Phase::Writing) {
                if (!taken_at) taken_at = taken_since(connection, counts_of(connection), now);
                if (*taken_at && **taken_at > since_of(standing)) {
                    const std::uint64_t moved = standing_of(Phase::Writing, **taken_at);
                    if (!connection.standing.compare_exchange_strong(standing, moved)) continue;
                    standing = moved;
                }
            }
            if (const std::int64_t free = *free_at(standing); free > now) {
                later(free);
                break;
            }
            // A whole request waiting to be taken is progress; behind an answer that is not
            // taken, it is not.
            if (waits_for_request(phase_of(standing)) && request_waits(connection.descriptor)) {
                const std::uint64_t moved = standing_of(phase_of(standing), now);
                if (!connection.standing.compare_exchange_strong(standing, moved)) continue;
                later(*free_at(moved));
                break;
            }
            if (!candidates_.empty() && rank(standing) > candidates_.front().first) {
                candidates_.emplace_back(rank(standing), at);
                std::ranges::push_heap(candidates_, after);
                break;
            }
            if (!connection.standing.compare_exchange_strong(standing, standing | mark)) continue;
            Pick picked{connection.wake, *at, std::nullopt};
            connection.listed = false;
            connections_.erase(at);
            return picked;
        }
    }
    if (!next) return {};
    return {{}, nullptr, time_of(*next)};
}

void ConnectionTable::newcomers_wait(std::size_t count) {
    std::lock_guard guard(mutex_);
    newcomer_waits_ = true;
    const auto wanted = static_cast<std::int64_t>(std::min(count, capacity_)) - last_answers_going_.load() -
                        static_cast<std::int64_t>(room_coming_);
    last_answers_wanted_ = std::max<std::int64_t>(wanted, 0);
}

ConnectionTable::Admission ConnectionTable::admit(int descriptor) {
    auto connection = std::make_shared<Connection>();
    connection->descriptor = descriptor;
    connection->standing = standing_of(Phase::New, now_ticks());
    Pick picked;
    {
        std::lock_guard guard(mutex_);
        if (connections_.size() >= capacity_) {
            picked = pick(true);
            if (!picked.marked) {
                newcomer_waits_ = true;
                return {std::nullopt, picked.next};
            }
        }
        connection->at = connections_.insert(connections_.end(), connection);
        connection->listed = true;
    }
    if (picked.wake) picked.wake();
    return {Registration(shared_from_this(), std::move(connection)), std::nullopt};
}

std::uint64_t ConnectionTable::places_freed() const { return places_freed_.load(); }

ConnectionTable::RoomMade ConnectionTable::make_room(std::size_t newcomers, std::uint64_t freed) {
    Pick picked;
    {
        std::lock_guard guard(mutex_);
        if (places_freed_ != freed) return {true, std::nullopt};
        newcomer_waits_ = true;
        if (room_coming_ >= newcomers) return {};
        picked = pick(true);
        if (picked.marked) {
            picked.marked->makes_room = true;
            ++room_coming_;
        }
    }
    if (picked.wake) picked.wake();
    return {false, picked.next};
}

bool ConnectionTable::close_stalled_reader() {
    Pick picked;
    {
        std::lock_guard guard(mutex_);
        picked = pick(false);
    }
    if (picked.wake) picked.wake();
    return picked.marked != nullptr;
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

}  // namespace vyr::http

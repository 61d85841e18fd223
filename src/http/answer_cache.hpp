// Finished answers by what they are made of and content coding, for data that never
// changes, so that an answer differs from the next only in its whole-second
// timestamp: one built during the second a request arrived (or later) is the
// answer that request would have got. Requests for the same answer wait for one
// build instead of each building (and compressing) it again. The key is what the
// answer is made of (its route and the filters as read), never the raw target.
//
// Only answers of this second and the last are kept (a later request cannot have
// an older one; one that arrived in the last second may still be on its way here),
// at most a bound of bytes of them; requests already waiting for an answer keep it
// until they have it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/async_mutex.hpp"
#include "http/compression.hpp"
#include "http/message.hpp"

namespace vyr::http {

// The current UTC time in whole Unix seconds.
[[nodiscard]] inline std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Bytes of answer bodies a cache keeps.
inline constexpr std::size_t default_cache_bytes = std::size_t{64} << 20;

class AnswerCache : public std::enable_shared_from_this<AnswerCache> {
public:
    // clock: where a timer drops each second's answers once the second is over; without
    // one (or when the cache is not owned by a shared_ptr) they go at the next request.
    explicit AnswerCache(std::size_t max_bytes = default_cache_bytes,
                         std::optional<boost::asio::any_io_executor> clock = std::nullopt)
        : max_bytes_(max_bytes), clock_(std::move(clock)) {}

    // The cached answer for (key, coding) when it was built at or after `arrived`
    // (Unix seconds), else the one `build` makes, which is kept. `build` gives
    // nullopt when it made nothing (its client left, or the server is stopping);
    // then nothing is kept, and the next request in line builds.
    template <class Build>
    [[nodiscard]] boost::asio::awaitable<std::optional<HttpResponse>> answer(std::string key, ContentCoding coding,
                                                                             std::int64_t arrived, Build build) {
        Key slot_key{std::move(key), coding};
        auto slot = slot_for(slot_key);
        auto locking = slot->lock();
        auto access = co_await std::move(locking);
        if (!access->response || access->built < arrived) {
            const std::int64_t started = unix_seconds_now();
            auto building = build();
            std::optional<HttpResponse> built = co_await std::move(building);
            if (!built) co_return std::nullopt;
            access->response = std::move(built);
            access->built = started;
            if (kept(slot_key, slot, started, access->response->body().size())) start_clock();
        }
        co_return *access->response;
    }

    // Drops the answers built before the second `now`: no request that arrives from
    // now on can have them. Whether answers remain (when none do, the clock stops).
    bool drop_stale(std::int64_t now) {
        std::lock_guard guard(mutex_);
        sweep(now);
        if (held_bytes_ == 0) clock_running_ = false;
        return held_bytes_ > 0;
    }

    // Bytes of the bodies kept.
    [[nodiscard]] std::size_t held_bytes() const {
        std::lock_guard guard(mutex_);
        return held_bytes_;
    }

private:
    struct Key {
        std::string key;
        ContentCoding coding;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        std::int64_t built = std::numeric_limits<std::int64_t>::min();
        std::optional<HttpResponse> response;
    };
    using Slot = AsyncMutex<Entry>;
    struct Held {
        std::shared_ptr<Slot> slot;
        std::uint64_t used = 0;
        std::int64_t built = 0;
        std::size_t bytes = 0;  // 0 while none is kept
    };

    // The key's slot, made when missing.
    [[nodiscard]] std::shared_ptr<Slot> slot_for(const Key& key) {
        std::lock_guard guard(mutex_);
        const std::int64_t second = unix_seconds_now() - 1;
        if (second != swept_at_ || slots_.size() >= 2 * swept_size_ + 16) sweep(second);
        const std::uint64_t now = ++uses_;
        if (auto found = slots_.find(key); found != slots_.end()) {
            found->second.used = now;
            return found->second.slot;
        }
        auto slot = Slot::create();
        slots_.emplace(key, Held{slot, now, 0, 0});
        return slot;
    }

    // Records the answer just built in its slot; past the bound, the least recently
    // used answers go (the new one too, when it alone is over). Whether it is kept.
    bool kept(const Key& key, const std::shared_ptr<Slot>& slot, std::int64_t built, std::size_t bytes) {
        std::lock_guard guard(mutex_);
        const auto found = slots_.find(key);
        if (found == slots_.end() || found->second.slot != slot) return false;  // dropped while it was built
        held_bytes_ -= found->second.bytes;
        found->second.built = built;
        found->second.bytes = bytes;
        held_bytes_ += bytes;
        while (held_bytes_ > max_bytes_) {
            auto oldest = slots_.end();
            for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                if (it->second.bytes > 0 && (oldest == slots_.end() || it->second.used < oldest->second.used)) {
                    oldest = it;
                }
            }
            held_bytes_ -= oldest->second.bytes;
            slots_.erase(oldest);
        }
        return slots_.contains(key);
    }

    // Answers of past seconds go, and slots that hold nothing and nobody waits on.
    void sweep(std::int64_t now) {
        for (auto it = slots_.begin(); it != slots_.end();) {
            const Held& held = it->second;
            const bool stale = held.bytes > 0 ? held.built < now : held.slot.use_count() == 1;
            if (stale) {
                held_bytes_ -= held.bytes;
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        swept_at_ = now;
        swept_size_ = slots_.size();
    }

    // Once an answer is kept: a timer drops it when the second after its own is over,
    // and goes on while answers remain.
    void start_clock() {
        {
            std::lock_guard guard(mutex_);
            if (!clock_ || clock_running_) return;
            clock_running_ = true;
        }
        const std::weak_ptr<AnswerCache> cache = weak_from_this();
        if (cache.expired()) return;
        boost::asio::co_spawn(*clock_, drop_each_second(cache), boost::asio::detached);
    }

    [[nodiscard]] static boost::asio::awaitable<void> drop_each_second(std::weak_ptr<AnswerCache> cache) {
        using namespace std::chrono;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
            const auto into_second = system_clock::now().time_since_epoch() % seconds(1);
            timer.expires_after(seconds(1) - into_second + milliseconds(1));
            auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            const auto owner = cache.lock();
            if (error || !owner || !owner->drop_stale(unix_seconds_now() - 1)) co_return;
        }
    }

    std::size_t max_bytes_;
    std::optional<boost::asio::any_io_executor> clock_;
    mutable std::mutex mutex_;
    std::map<Key, Held> slots_;
    std::uint64_t uses_ = 0;
    std::size_t held_bytes_ = 0;
    std::int64_t swept_at_ = 0;
    std::size_t swept_size_ = 0;
    bool clock_running_ = false;  // a timer drops stale answers; set and cleared under the mutex
};

}  // namespace vyr::http

// Finished answers by what they are made of and content coding, for data that never
// changes, so that an answer differs from the next only in its whole-second
// timestamp: one built during the second a request arrived (or later) is the
// answer that request would have got. Requests for the same answer wait for one
// build instead of each building (and compressing) it again. The key is what the
// answer is made of (its route and the filters as read), never the raw target.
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

#include <boost/asio/awaitable.hpp>

#include "http/async_mutex.hpp"
#include "http/compression.hpp"
#include "http/message.hpp"

namespace vyr::http {

// The current UTC time in whole Unix seconds.
[[nodiscard]] inline std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class AnswerCache {
public:
    explicit AnswerCache(std::size_t capacity = 64) : capacity_(capacity) {}

    // The cached answer for (key, coding) when it was built at or after `arrived`
    // (Unix seconds), else the one `build` makes, which is kept. `build` gives
    // nullopt when it made nothing (its client left, or the server is stopping);
    // then nothing is kept, and the next request in line builds.
    template <class Build>
    [[nodiscard]] boost::asio::awaitable<std::optional<HttpResponse>> answer(std::string key, ContentCoding coding,
                                                                             std::int64_t arrived, Build build) {
        auto slot = slot_for(Key{std::move(key), coding});
        auto locking = slot->lock();
        auto access = co_await std::move(locking);
        if (!access->response || access->built < arrived) {
            const std::int64_t started = unix_seconds_now();
            auto building = build();
            std::optional<HttpResponse> built = co_await std::move(building);
            if (!built) co_return std::nullopt;
            access->response = std::move(built);
            access->built = started;
        }
        co_return *access->response;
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
    };

    // The key's slot, made when missing; past capacity the least recently used
    // slot is dropped (a request still holding it finishes with it).
    [[nodiscard]] std::shared_ptr<Slot> slot_for(Key key) {
        std::lock_guard guard(mutex_);
        const std::uint64_t now = ++uses_;
        if (auto found = slots_.find(key); found != slots_.end()) {
            found->second.used = now;
            return found->second.slot;
        }
        if (slots_.size() >= capacity_ && !slots_.empty()) {
            auto oldest = slots_.begin();
            for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                if (it->second.used < oldest->second.used) oldest = it;
            }
            slots_.erase(oldest);
        }
        auto slot = Slot::create();
        slots_.emplace(std::move(key), Held{slot, now});
        return slot;
    }

    std::size_t capacity_;
    std::mutex mutex_;
    std::map<Key, Held> slots_;
    std::uint64_t uses_ = 0;
};

}  // namespace vyr::http

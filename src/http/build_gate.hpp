// A fixed number of answers built at once; the rest wait their turn in arrival
// order. Abandoning the gate tells builds in flight to stop at their next check, and
// ends every wait at it: the server that stops abandons it while its executors still
// run, so that no wait outlives them, whoever owns the gate.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/async_semaphore.hpp"

namespace vyr::http {

// Large answers built at once by a server: each takes one core and memory a few
// times its size, and a second one keeps a core free for everything else.
inline constexpr std::size_t concurrent_builds = 2;

class BuildGate {
public:
    // The right to build, given back when it goes; a default one holds none.
    using Permit = AsyncSemaphore::Permit;

    [[nodiscard]] static std::shared_ptr<BuildGate> create(std::size_t builds = concurrent_builds) {
        return std::make_shared<BuildGate>(builds == 0 ? 1 : builds);
    }

    explicit BuildGate(std::size_t builds) : slots_(AsyncSemaphore::create(builds)) {}

    // Resumes on the caller's executor once a build may start, or the gate is abandoned
    // (with a permit that holds none).
    [[nodiscard]] boost::asio::awaitable<Permit> enter() { return slots_->acquire(); }
    // The right to build now, when no build has to wait for it.
    [[nodiscard]] std::optional<Permit> try_enter() { return slots_->try_acquire(); }

    // Builds check this between their steps and stop when it is set.
    [[nodiscard]] const std::atomic<bool>& abandoned() const { return abandoned_; }
    void abandon() {
        abandoned_ = true;
        slots_->close();
    }

    // Builds waiting for their turn (for tests and figures).
    [[nodiscard]] std::size_t waiting() const { return slots_->waiting(); }

private:
    std::shared_ptr<AsyncSemaphore> slots_;
    std::atomic<bool> abandoned_{false};
};

}  // namespace vyr::http

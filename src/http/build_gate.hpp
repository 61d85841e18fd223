// A fixed number of answers built at once; the rest wait their turn in arrival
// order. Abandoning the gate tells builds in flight to stop at their next check.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr::http {

// Large answers built at once by a server: each takes one core and memory a few
// times its size, and a second one keeps a core free for everything else.
inline constexpr std::size_t concurrent_builds = 2;

class BuildGate : public std::enable_shared_from_this<BuildGate> {
public:
    // The right to build, given back when it goes; a default one holds none.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<BuildGate> gate) : gate_(std::move(gate)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (gate_) gate_->release();
        }

    private:
        std::shared_ptr<BuildGate> gate_;
    };

    // Always owned by a shared_ptr: a pending grant keeps the gate alive.
    [[nodiscard]] static std::shared_ptr<BuildGate> create(std::size_t builds = concurrent_builds) {
        return std::shared_ptr<BuildGate>(new BuildGate(builds == 0 ? 1 : builds));
    }

    // Resumes on the caller's executor once a build may start.
    [[nodiscard]] boost::asio::awaitable<Permit> enter();

    // Builds check this between their steps and stop when it is set.
    [[nodiscard]] const std::atomic<bool>& abandoned() const { return abandoned_; }
    void abandon() { abandoned_ = true; }

    // Builds waiting for their turn (for tests and figures).
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return waiters_.size();
    }

private:
    using Handler = boost::asio::any_completion_handler<void()>;

    struct Waiter {
        boost::asio::any_io_executor executor;
        Handler handler;
    };

    // Resumes a waiter on its own executor; destroyed without running (its
    // executor shut down), it gives the turn to the next one.
    struct Grant {
        std::shared_ptr<BuildGate> gate;
        Handler handler;

        Grant(std::shared_ptr<BuildGate> g, Handler h) : gate(std::move(g)), handler(std::move(h)) {}
        Grant(Grant&&) noexcept = default;
        Grant& operator=(Grant&&) = delete;
        ~Grant() {
            if (gate && handler) gate->release();
        }
        void operator()() {
            Handler h = std::move(handler);
            gate.reset();
            std::move(h)();
        }
    };

    explicit BuildGate(std::size_t builds) : free_(builds) {}

    template <class Token>
    auto async_enter(boost::asio::any_io_executor executor, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, executor](auto handler) {
                Waiter waiter{executor, Handler(std::move(handler))};
                std::unique_lock guard(mutex_);
                if (free_ == 0) {
                    waiters_.push_back(std::move(waiter));
                    return;
                }
                --free_;
                guard.unlock();
                grant(std::move(waiter));
            },
            token);
    }

    void release() {
        std::unique_lock guard(mutex_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        guard.unlock();
        grant(std::move(next));
    }

    void grant(Waiter waiter) {
        boost::asio::post(waiter.executor, Grant(this->shared_from_this(), std::move(waiter.handler)));
    }

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<Waiter> waiters_;
    std::atomic<bool> abandoned_{false};
};

inline boost::asio::awaitable<BuildGate::Permit> BuildGate::enter() {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    co_await async_enter(executor, boost::asio::use_awaitable);
    co_return Permit(shared_from_this());
}

}  // namespace vyr::http

// A fixed number of permits for coroutines: one that waits for a permit suspends
// instead of blocking its thread, and waiters are served in arrival order.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr::http {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
    // A permit, given back when it goes; a default one holds none.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_) owner_->release();
        }

    private:
        std::shared_ptr<AsyncSemaphore> owner_;
    };

    // Always owned by a shared_ptr: a pending grant keeps the semaphore alive.
    [[nodiscard]] static std::shared_ptr<AsyncSemaphore> create(std::size_t permits) {
        return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
    }

    // Resumes on the caller's executor once a permit is free.
    [[nodiscard]] boost::asio::awaitable<Permit> acquire();

    // A permit when one is free now, without waiting; nullopt otherwise.
    [[nodiscard]] std::optional<Permit> try_acquire() {
        {
            std::lock_guard guard(mutex_);
            if (free_ == 0) return std::nullopt;
            --free_;
        }
        return std::optional<Permit>(std::in_place, shared_from_this());
    }

    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return waiters_.size();
    }

private:
    using Handler = boost::asio::any_completion_handler<void()>;

    struct Waiter {
        boost::asio::any_io_executor executor;  // where the waiter resumes
        Handler handler;
    };

    // Resumes a waiter on its own executor. A grant destroyed without running
    // (its executor shut down) passes the permit on, so no waiter stays parked here.
    struct Grant {
        std::shared_ptr<AsyncSemaphore> owner;
        Handler handler;

        Grant(std::shared_ptr<AsyncSemaphore> o, Handler h) : owner(std::move(o)), handler(std::move(h)) {}
        Grant(Grant&&) noexcept = default;
        Grant& operator=(Grant&&) = delete;
        ~Grant() {
            if (owner && handler) owner->release();
        }
        void operator()() {
            Handler h = std::move(handler);
            owner.reset();
            std::move(h)();
        }
    };

    explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}

    template <class Token>
    auto async_acquire(boost::asio::any_io_executor executor, Token&& token) {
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
        boost::asio::post(waiter.executor, Grant(shared_from_this(), std::move(waiter.handler)));
    }

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<Waiter> waiters_;
};

inline boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    co_await async_acquire(executor, boost::asio::use_awaitable);
    co_return Permit(shared_from_this());
}

}  // namespace vyr::http

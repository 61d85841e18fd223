// A fixed number of permits for coroutines: one that waits for a permit suspends
// instead of blocking its thread, and waiters are served in arrival order. Once
// closed, every wait ends at once without a permit.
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
        // Whether it holds a permit: none when the semaphore was closed instead.
        [[nodiscard]] bool held() const { return owner_ != nullptr; }

    private:
        std::shared_ptr<AsyncSemaphore> owner_;
    };

    // Always owned by a shared_ptr: a pending grant keeps the semaphore alive.
    [[nodiscard]] static std::shared_ptr<AsyncSemaphore> create(std::size_t permits) {
        return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
    }

    // Resumes on the caller's executor once a permit is free, or the semaphore is closed
    // (with a permit that holds none).
    [[nodiscard]] boost::asio::awaitable<Permit> acquire();

    // A permit when one is free now, without waiting; nullopt otherwise.
    [[nodiscard]] std::optional<Permit> try_acquire() {
        {
            std::lock_guard guard(mutex_);
            if (free_ == 0 || closed_) return std::nullopt;
            --free_;
        }
        return std::optional<Permit>(std::in_place, shared_from_this());
    }

    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return waiters_.size();
    }

    // Ends every wait, now and later, without a permit; each waiter resumes on its own
    // executor, which must still run (or be destroyed) after this call.
    void close() {
        std::deque<Waiter> waiters;
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
            waiters.swap(waiters_);
        }
        for (Waiter& waiter : waiters) grant(std::move(waiter), false);
    }

private:
    using Handler = boost::asio::any_completion_handler<void(bool)>;  // whether a permit came

    struct Waiter {
        boost::asio::any_io_executor executor;  // where the waiter resumes
        Handler handler;
    };

    // Resumes a waiter on its own executor, with a permit (an owner) or without. A
    // grant destroyed without running (its executor shut down) passes its permit on, so
    // no waiter stays parked here.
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
            const bool granted = owner != nullptr;
            owner.reset();
            std::move(h)(granted);
        }
    };

    explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}

    template <class Token>
    auto async_acquire(boost::asio::any_io_executor executor, Token&& token) {
        return boost::asio::async_initiate<Token, void(bool)>(
            [this, executor](auto handler) {
                Waiter waiter{executor, Handler(std::move(handler))};
                std::unique_lock guard(mutex_);
                if (closed_) {
                    guard.unlock();
                    grant(std::move(waiter), false);
                    return;
                }
                if (free_ == 0) {
                    waiters_.push_back(std::move(waiter));
                    return;
                }
                --free_;
                guard.unlock();
                grant(std::move(waiter), true);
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
        grant(std::move(next), true);
    }

    void grant(Waiter waiter, bool permit) {
        boost::asio::post(waiter.executor, Grant(permit ? shared_from_this() : nullptr, std::move(waiter.handler)));
    }

    mutable std::mutex mutex_;
    std::size_t free_;
    bool closed_ = false;
    std::deque<Waiter> waiters_;
};

inline boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    const bool granted = co_await async_acquire(executor, boost::asio::use_awaitable);
    co_return granted ? Permit(shared_from_this()) : Permit();
}

}  // namespace vyr::http

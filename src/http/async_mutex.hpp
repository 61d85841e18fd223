// A value behind an asynchronous mutex: a coroutine that waits for the lock
// suspends instead of blocking its thread, and waiters are served in arrival order.
#pragma once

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

template <class T>
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex<T>> {
public:
    // Access to the value while the lock is held; unlocks when it goes.
    class Access {
    public:
        explicit Access(std::shared_ptr<AsyncMutex> owner) : owner_(std::move(owner)) {}
        Access(Access&&) noexcept = default;
        Access& operator=(Access&&) = delete;
        ~Access() {
            if (owner_) owner_->unlock();
        }
        [[nodiscard]] T& operator*() const { return owner_->value_; }
        [[nodiscard]] T* operator->() const { return &owner_->value_; }

    private:
        std::shared_ptr<AsyncMutex> owner_;
    };

    // Always owned by a shared_ptr: a pending grant keeps the mutex alive.
    [[nodiscard]] static std::shared_ptr<AsyncMutex> create(T value = T{}) {
        return std::shared_ptr<AsyncMutex>(new AsyncMutex(std::move(value)));
    }

    [[nodiscard]] boost::asio::awaitable<Access> lock() {
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        co_await async_lock(executor, boost::asio::use_awaitable);
        co_return Access(this->shared_from_this());
    }

private:
    using Handler = boost::asio::any_completion_handler<void()>;

    struct Waiter {
        boost::asio::any_io_executor executor;  // where the waiter resumes
        Handler handler;
    };

    // Resumes a waiter on its own executor. A grant destroyed without running
    // (its executor shut down) passes the lock on, so no waiter stays parked here.
    struct Grant {
        std::shared_ptr<AsyncMutex> owner;
        Handler handler;

        Grant(std::shared_ptr<AsyncMutex> o, Handler h) : owner(std::move(o)), handler(std::move(h)) {}
        Grant(Grant&&) noexcept = default;
        Grant& operator=(Grant&&) = delete;
        ~Grant() {
            if (owner && handler) owner->unlock();
        }
        void operator()() {
            Handler h = std::move(handler);
            owner.reset();
            std::move(h)();
        }
    };

    explicit AsyncMutex(T value) : value_(std::move(value)) {}

    template <class Token>
    auto async_lock(boost::asio::any_io_executor executor, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, executor](auto handler) {
                Waiter waiter{executor, Handler(std::move(handler))};
                std::unique_lock guard(mutex_);
                if (locked_) {
                    waiters_.push_back(std::move(waiter));
                    return;
                }
                locked_ = true;
                guard.unlock();
                grant(std::move(waiter));
            },
            token);
    }

    void unlock() {
        std::unique_lock guard(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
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

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
    T value_;
};

}  // namespace vyr::http

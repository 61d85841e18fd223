// A value behind an asynchronous mutex: a coroutine that waits for the lock
// suspends instead of blocking its thread, and waiters are served in arrival order.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/async_semaphore.hpp"

namespace vyr::http {

template <class T>
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex<T>> {
public:
    // Access to the value while the lock is held; unlocks when it goes.
    class Access {
    public:
        Access(std::shared_ptr<AsyncMutex> owner, AsyncSemaphore::Permit permit)
            : owner_(std::move(owner)), permit_(std::move(permit)) {}
        Access(Access&&) noexcept = default;
        Access& operator=(Access&&) = delete;
        [[nodiscard]] T& operator*() const { return owner_->value_; }
        [[nodiscard]] T* operator->() const { return &owner_->value_; }

    private:
        std::shared_ptr<AsyncMutex> owner_;
        AsyncSemaphore::Permit permit_;  // destroyed first: the lock goes before the owner
    };

    [[nodiscard]] static std::shared_ptr<AsyncMutex> create(T value = T{}) {
        return std::shared_ptr<AsyncMutex>(new AsyncMutex(std::move(value)));
    }

    [[nodiscard]] boost::asio::awaitable<Access> lock() {
        auto acquiring = lock_->acquire();
        AsyncSemaphore::Permit permit = co_await std::move(acquiring);
        co_return Access(this->shared_from_this(), std::move(permit));
    }

private:
    explicit AsyncMutex(T value) : value_(std::move(value)) {}

    std::shared_ptr<AsyncSemaphore> lock_ = AsyncSemaphore::create(1);
    T value_;
};

}  // namespace vyr::http

/*
 * Counts the bytes of answer bodies still alive. keep wraps each body in a Counted that adds its
 * capacity to held_ and takes it back when destroyed, and room holds builds back while that total
 * is at or above budget_.
 */
#include "http/answer_memory.hpp"

#include <malloc.h>

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr::http {
namespace {

namespace asio = boost::asio;

// How often a build over budget looks again.
constexpr auto budget_pause = std::chrono::milliseconds(20);

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// A body that counts for the memory until it goes.
class AnswerMemory::Counted {
public:
    // Capacity is counted rather than size, and the destructor takes back that same figure.
    Counted(MappedBuffer body, std::shared_ptr<AnswerMemory> memory)
        : body_(std::move(body)), bytes_(body_.capacity()), memory_(std::move(memory)) {
        memory_->held_ += bytes_;
    }
    // A moved-from Counted has no memory_, so only the last holder subtracts.
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (memory_) memory_->held_ -= bytes_;
    }

    [[nodiscard]] const char* data() const { return body_.data(); }
    [[nodiscard]] std::size_t size() const { return body_.size(); }

private:
    MappedBuffer body_;
    std::size_t bytes_;
    std::shared_ptr<AnswerMemory> memory_;  // none once moved from
};

SharedText AnswerMemory::keep(MappedBuffer body) {
    return SharedText::of(Counted(std::move(body), shared_from_this()));
}

asio::awaitable<bool> AnswerMemory::room(const std::atomic<bool>& stop) {
    if (held_.load() < budget_) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (held_.load() >= budget_) {
        if (stop) co_return false;
        // Each 20 ms pause closes one stalled reader, as long as the connection table still
        // exists.
        if (const auto table = readers_.lock()) table->close_stalled_reader();
        pause.expires_after(budget_pause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A stop set during the last pause still gives false.
    co_return !stop;
}

}  // namespace vyr::http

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

// Bodies of this size or more are handed back to the system when freed.
constexpr std::size_t large_body = std::size_t{1} << 20;
// How often a build over budget looks again.
constexpr auto budget_pause = std::chrono::milliseconds(20);

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

struct AnswerMemory::Release {
    std::shared_ptr<AnswerMemory> memory;

    void operator()(const std::string* body) const noexcept {
        const std::size_t bytes = body->capacity();
        delete body;
        memory->held_ -= bytes;
        if (bytes >= large_body) memory->hand_back();
    }
};

SharedText AnswerMemory::keep(std::string body) {
    const std::size_t bytes = body.capacity();
    auto* text = new std::string(std::move(body));
    held_ += bytes;
    return SharedText(std::shared_ptr<const std::string>(text, Release{shared_from_this()}));
}

void AnswerMemory::hand_back() {
    // Every free is followed by a release that begins after it.
    freed_ = true;
    while (freed_.load() && handing_back_.try_lock()) {
        freed_ = false;
        release_free_memory();
        handing_back_.unlock();
    }
}

asio::awaitable<bool> AnswerMemory::room(const std::atomic<bool>& stop) {
    if (held_.load() < budget_) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (held_.load() >= budget_) {
        if (stop) co_return false;
        if (const auto table = readers_.lock()) table->close_stalled_reader();
        pause.expires_after(budget_pause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !stop;
}

}  // namespace vyr::http

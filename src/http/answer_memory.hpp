// The memory of answers built and not yet delivered: a body counts from its build
// until its last holder (the cache, a connection sending it) lets it go; a large one's
// storage is a mapping of its own (MappedBuffer), so it goes back to the system then.
// Past a budget of bytes, builds wait, and connections whose readers have stopped
// taking their answers are closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/connection_table.hpp"
#include "http/message.hpp"

namespace vyr::http {

// Bytes of answers not yet delivered that a server holds before builds wait.
inline constexpr std::size_t default_answer_bytes = std::size_t{256} << 20;

class AnswerMemory : public std::enable_shared_from_this<AnswerMemory> {
public:
    // readers: the table whose stalled readers are closed when over budget (none: builds only wait).
    [[nodiscard]] static std::shared_ptr<AnswerMemory> create(std::size_t budget,
                                                              std::weak_ptr<ConnectionTable> readers = {}) {
        return std::shared_ptr<AnswerMemory>(new AnswerMemory(budget, std::move(readers)));
    }

    // The body of a built answer, counted while it lives.
    [[nodiscard]] SharedText keep(MappedBuffer body);

    // Resumes once the bodies held are under budget, closing the reader that stopped
    // longest ago meanwhile, one at a time; false when `stop` is set first.
    [[nodiscard]] boost::asio::awaitable<bool> room(const std::atomic<bool>& stop);

    [[nodiscard]] std::size_t held() const { return held_.load(); }
    [[nodiscard]] std::size_t budget() const { return budget_; }

private:
    AnswerMemory(std::size_t budget, std::weak_ptr<ConnectionTable> readers)
        : budget_(budget), readers_(std::move(readers)) {}

    class Counted;

    std::atomic<std::size_t> held_{0};
    std::size_t budget_;
    std::weak_ptr<ConnectionTable> readers_;
};

// Frees what the allocator holds and no one uses, where the C library can.
void release_free_memory();

}  // namespace vyr::http

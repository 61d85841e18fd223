// Work that may block (file reads, compression of large bodies) runs on the
// runtime's blocking pool; the awaiting coroutine resumes on its own executor.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr::dashboard {

template <class Work>
auto on_blocking(const boost::asio::any_io_executor& blocking, Work work) {
    using Result = decltype(work());
    return boost::asio::co_spawn(
        blocking, [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace vyr::dashboard

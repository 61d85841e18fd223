// Shared by the dashboard server tests: requests in memory, answers awaited on an io_context.
#pragma once

#include <future>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>

#include "dashboard/http_message.hpp"

namespace vyr::dashboard::testing {

// Runs the awaitable to its end on a fresh single-threaded io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

inline HttpRequest make_request(std::string_view target, boost::beast::http::verb method = boost::beast::http::verb::get,
                                std::string_view accept_encoding = {}) {
    HttpRequest request{method, target, 11};
    if (!accept_encoding.empty()) request.set(boost::beast::http::field::accept_encoding, accept_encoding);
    return request;
}

// The body without its trailing "timestamp":<digits>} (the one part that follows the clock).
inline std::string without_timestamp(std::string_view body) {
    const std::size_t at = body.rfind(",\"timestamp\":");
    return std::string(at == std::string_view::npos ? body : body.substr(0, at));
}

}  // namespace vyr::dashboard::testing

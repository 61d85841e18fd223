// One HTTP/1.1 connection of a server. Sessions only move bytes: answers come
// from the request handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include "http/answer_memory.hpp"
#include "http/connection_table.hpp"
#include "http/message.hpp"
#include "http/peer.hpp"

namespace vyr::http {

// A request in, an answer out; the peer lives until the answer is made. Each
// session keeps its copy of the handler, and what that holds, until it ends.
using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest, const Peer&)>;

struct ServerLimits {
    std::size_t max_connections = 512;
    // From the connection, or the end of the previous answer, to the end of the next header.
    std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(20);
    // An answer's client may take nothing of it for this long.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // How long a connection that waits for a request keeps its place after its last
    // progress before it may be closed for a newcomer; a new one, the first request's
    // grace, unless new ones silent past the idle grace fill more than half of the table.
    std::chrono::steady_clock::duration idle_grace = default_idle_grace;
    std::chrono::steady_clock::duration first_request_grace = default_first_request_grace;
    // A reader that takes nothing of its answer for this long has stopped reading.
    std::chrono::steady_clock::duration reader_stall = default_reader_stall;
    // Answers built and not yet delivered (cached or being sent): past this many
    // bytes, a build waits, and readers that have stopped are closed.
    std::size_t answer_bytes = default_answer_bytes;
    std::size_t max_target = 8 * 1024;
    std::size_t max_header_fields = 16 * 1024;  // bytes of the field lines
    std::uint64_t max_body = 0;                  // bytes of a request body: none, every route is GET

    // The parser's limit on a whole header: request line and fields.
    [[nodiscard]] std::size_t header_limit() const { return max_target + max_header_fields; }
    [[nodiscard]] TableGraces graces() const { return {idle_grace, first_request_grace, reader_stall}; }
};

// The default limits: at most half of this process's descriptors for connections,
// and no more than are free now, less a few the server needs of its own.
[[nodiscard]] ServerLimits default_limits();

// The status for a request that could not be read (400, 413, 414 or 431), given
// the target of its request line (empty when the line never ended); nullopt when
// the peer left or timed out, and the connection just closes.
[[nodiscard]] std::optional<boost::beast::http::status> read_error_status(const boost::system::error_code& error,
                                                                          std::string_view target,
                                                                          const ServerLimits& limits);

// The status for a request that was read but must not be served: a target over
// the limit (414), field lines over the limit (431), a Transfer-Encoding that is
// not chunked (400).
[[nodiscard]] std::optional<boost::beast::http::status> request_limit_status(const HttpRequest& request,
                                                                             const ServerLimits& limits);

// Serves one connection, registered in its table, until the peer leaves, a limit
// is passed or the table marks it to make room. It is the only one that touches its
// socket: marked while its request waits its turn it answers 503, while an answer goes
// out it resets, while it waits for a request it closes. Malformed requests get their
// status before the connection closes. The work of a request that waits its turn runs
// apart from the session, so that a session closed meanwhile need not wait for it.
[[nodiscard]] boost::asio::awaitable<void> run_session(std::unique_ptr<boost::beast::tcp_stream> stream,
                                                       ConnectionTable::Registration registration,
                                                       RequestHandler handler, ServerLimits limits);

}  // namespace vyr::http

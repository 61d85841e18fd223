#include "http/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace vyr::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr std::size_t fewest_connections = 16;
// After a refusal: how long, and how much, the peer may still send before the
// close, so that its unread bytes do not reset the connection before it has read the answer.
constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 64 * 1024;

// Bytes asked of the socket at a time for a request.
constexpr std::size_t request_read = 16 * 1024;
// Bytes of an answer handed to the socket at a time, and the most the kernel holds
// unsent: each write that completes tells that the reader has taken more. (Smaller
// bounds mark progress finer, at the cost of more wake-ups under load.)
constexpr std::size_t answer_write = 1024 * 1024;
constexpr int unsent_bytes = 1024 * 1024;
// Answers up to this size go out in one write (see write_answer).
constexpr std::size_t small_answer = 64 * 1024;
// Descriptors the server needs beside its connections: the listener, the Ctrl+C
// pipe, files being served, a newcomer held until there is room.
constexpr std::size_t own_descriptors = 8;

bool http_error(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_method).category();
}

// Parses what the buffer holds (often a whole request) without another read;
// needing more is no error, the rest is read after.
void parse_buffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                    boost::system::error_code& error) {
    while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), error);
        buffer.consume(used);
        if (error == http::error::need_more) error = {};
        if (error || used == 0) return;
    }
}

HttpResponse refusal(http::status status) {
    HttpResponse response{status, 11};
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// Reads and drops what the peer still sends, for a short while, after our side has shut.
[[nodiscard]] asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger_time);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; drained < linger_bytes;) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        drained += n;
    }
}

// The client of a session's connection, for the request being answered.
class SessionPeer final : public Peer {
public:
    SessionPeer(beast::tcp_stream& stream, const ConnectionTable::Registration& registration)
        : stream_(stream), registration_(registration) {}

    // Closed here (or to make room for a newcomer) or reset by the client: gone.
    // The end of its stream only ends its requests. Bytes it has sent since (a
    // pipelined request) leave it here.
    Presence presence() const override {
        auto& socket = stream_.socket();
        if (!socket.is_open()) return Presence::Gone;
        char byte = 0;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return Presence::Here;
        if (n == 0) return Presence::Finished;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Presence::Here : Presence::Gone;
    }
    void waiting() const override { registration_.waiting(Waiting::Answer); }
    void working() const override { registration_.working(); }

private:
    beast::tcp_stream& stream_;
    const ConnectionTable::Registration& registration_;
};

}  // namespace

ServerLimits default_limits() {
    ServerLimits limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto half = static_cast<std::size_t>(files.rlim_cur / 2);
        limits.max_connections = std::clamp(half, fewest_connections, limits.max_connections);
    }
    if (const auto free = free_descriptors()) {
        const std::size_t room = *free > own_descriptors ? *free - own_descriptors : 1;
        limits.max_connections = std::clamp<std::size_t>(room, 1, limits.max_connections);
    }
    return limits;
}

std::optional<http::status> read_error_status(const boost::system::error_code& error, std::string_view target,
                                              const ServerLimits& limits) {
    if (error == http::error::body_limit) return http::status::payload_too_large;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        // The request line is taken as soon as it ends: the fields overflowed when it has.
        const bool line_too_long = target.empty() || target.size() > limits.max_target;
        return line_too_long ? http::status::uri_too_long : http::status::request_header_fields_too_large;
    }
    if (!http_error(error) || error == http::error::end_of_stream || error == http::error::partial_message ||
        error == http::error::need_more || error == http::error::bad_alloc) {
        return std::nullopt;
    }
    return http::status::bad_request;
}

std::optional<http::status> request_limit_status(const HttpRequest& request, const ServerLimits& limits) {
    if (request.target().size() > limits.max_target) return http::status::uri_too_long;
    std::size_t field_bytes = 0;
    for (const auto& field : request) field_bytes += field.name_string().size() + field.value().size() + 4;
    if (field_bytes > limits.max_header_fields) return http::status::request_header_fields_too_large;
    // A coding other than chunked would leave the body's end unknown.
    if (request.count(http::field::transfer_encoding) != 0 && !request.chunked()) return http::status::bad_request;
    return std::nullopt;
}

// ---- one connection

namespace {

// Sizes the kernel's queue of unsent bytes, so that a reader's progress shows as
// writes that complete. Advice only: a kernel without it sends as before.
void bound_unsent_bytes(tcp::socket& socket) {
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_bytes, sizeof unsent_bytes);
}

// Reads one request into the parser: waits until the socket is readable, then claims
// the connection as working before taking bytes, so that a request the server has
// received is never out of the table's sight. A head begun, read or left over from
// the previous request, leaves the connection waiting for a whole request since its
// first bytes (since its admission, for a new one). False when the connection ends
// (left, reset, timed out, closed to make room) with nothing to answer; `error` is
// a request that cannot be read.
asio::awaitable<bool> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, asio::steady_timer& deadline,
                                   const ConnectionTable::Registration& registration,
                                   boost::system::error_code& error) {
    tcp::socket& socket = stream.socket();
    std::optional<std::uint64_t> before;        // the standing before the last read
    std::optional<std::uint64_t> head_begun;  // waiting for the rest of a head, since its start
    for (;;) {
        const bool has_bytes = buffer.size() > 0;
        parse_buffered(parser, buffer, error);
        if (error || parser.is_done()) {
            registration.working();
            co_return true;
        }
        if (has_bytes) {
            if (!head_begun) {
                const bool new_connection = before && ConnectionTable::kind_of(*before) == Waiting::Request;
                head_begun = new_connection ? *before : ConnectionTable::standing_now(Waiting::Request);
            }
            registration.put_back(*head_begun);
        }
        auto [order, wait_error, timer_error] =
            co_await asio::experimental::make_parallel_group(socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                                             deadline.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] != 0 || wait_error) co_return false;
        // A look first: the end of its stream ends it (a head begun is dropped) without
        // ever counting as work, and a wake-up with nothing to read waits again.
        char first = 0;
        const ssize_t looked = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (looked == 0) co_return false;
        if (looked < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return false;  // reset
        }
        before = registration.claim();
        if (!before) co_return false;
        const std::size_t room = beast::read_size(buffer, request_read);
        if (room == 0) {
            error = http::error::buffer_overflow;
            co_return true;
        }
        boost::system::error_code read_error;
        const std::size_t n = socket.read_some(buffer.prepare(room), read_error);
        if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
            registration.put_back(*before);
            continue;
        }
        if (read_error) co_return false;  // the end of its stream or a reset: a head begun is dropped
        buffer.commit(n);
    }
}

// Writes the answer. A small one goes out in one write with its connection already
// idle: the client has it whole before the session learns that it was written. A
// larger one goes a slice at a time, the connection reading as long as its peer takes
// more, and idle once written. A HEAD answer is its header alone.
asio::awaitable<boost::system::error_code> write_answer(beast::tcp_stream& stream, HttpResponse& response, bool head,
                                                        const ConnectionTable::Registration& registration,
                                                        const ServerLimits& limits) {
    stream.expires_after(limits.write_timeout);
    http::response_serializer<SharedTextBody> serializer(response);
    if (head || response.body().size() <= small_answer) {
        registration.waiting(Waiting::Peer);
        auto [error, n] = head ? co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable))
                               : co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
        co_return error;
    }
    registration.read_on();
    serializer.limit(answer_write);
    while (!serializer.is_done()) {
        auto [error, n] = co_await http::async_write_some(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (error) co_return error;
        registration.read_on();
    }
    registration.waiting(Waiting::Peer);
    co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<void> run_session(std::unique_ptr<beast::tcp_stream> owned, ConnectionTable::Registration registration,
                                  RequestHandler handler, ServerLimits limits) {
    beast::tcp_stream& stream = *owned;
    boost::system::error_code ignored;
    stream.socket().non_blocking(true, ignored);
    bound_unsent_bytes(stream.socket());
    // Holds at most one header, so a client that sends without reading queues no more.
    beast::flat_buffer buffer(limits.header_limit() + 1);
    asio::steady_timer deadline(stream.get_executor());
    // Waiting for a whole request from admission; reading from the start of each
    // answer's write; waiting on the peer once it is written, until the next request begins.
    for (;;) {
        deadline.expires_after(limits.header_timeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit()));
        parser.body_limit(limits.max_body);
        boost::system::error_code read_error;
        if (!co_await read_request(stream, buffer, parser, deadline, registration, read_error)) break;

        std::optional<http::status> refused;
        if (read_error) {
            refused = read_error_status(read_error, parser.get().target(), limits);
            if (!refused) break;
        } else {
            refused = request_limit_status(parser.get(), limits);
        }
        HttpResponse response;
        bool head = false;
        if (refused) {
            response = refusal(*refused);
        } else {
            HttpRequest request = parser.release();
            head = request.method() == http::verb::head;
            const unsigned version = request.version() == 10 ? 10 : 11;
            const bool keep_alive = request.keep_alive();
            const SessionPeer peer(stream, registration);
            auto handling = handler(std::move(request), peer);
            response = co_await std::move(handling);
            const bool app_closes = beast::iequals(response[http::field::connection], "close");
            response.version(version);
            response.keep_alive(keep_alive && !app_closes);
            response.prepare_payload();
        }

        auto writing = write_answer(stream, response, head, registration, limits);
        const boost::system::error_code write_error = co_await std::move(writing);
        if (write_error) break;
        if (refused) {
            co_await linger(stream);
            break;
        }
        if (!response.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace vyr::http

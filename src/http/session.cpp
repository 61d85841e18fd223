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
// The most the kernel holds unsent of an answer.
constexpr int unsent_bytes = 1024 * 1024;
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

// Whether the client has sent bytes that wait unread in the socket.
bool bytes_waiting(tcp::socket& socket) {
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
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
    void waiting() const override { registration_.queued(); }
    void working() const override { registration_.building(); }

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

// Bounds the kernel's queue of unsent bytes: the socket is writable while it holds
// fewer than half of them. So a client that stops reading holds little of the server's
// memory there. Advice only: a kernel without it sends as before.
void bound_unsent_bytes(tcp::socket& socket, int bytes = unsent_bytes) {
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// Reads the rest of one request into the parser: waits until the socket is readable,
// then claims the connection (Busy) before taking bytes, so that no byte the server has
// received is out of the table's sight; a whole request keeps it Busy, part of a head
// leaves it Idle as before. False when the connection ends (left, reset, timed out,
// closed to make room) with nothing to answer; `error` is a request that cannot be read.
asio::awaitable<bool> read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, asio::steady_timer& deadline,
                                   const ConnectionTable::Registration& registration,
                                   boost::system::error_code& error) {
    for (;;) {
        auto [order, wait_error, timer_error] =
            co_await asio::experimental::make_parallel_group(socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                                             deadline.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] != 0 || wait_error) co_return false;
        if (!registration.claim()) co_return false;
        const std::size_t room = beast::read_size(buffer, request_read);
        if (room == 0) {
            error = http::error::buffer_overflow;
            co_return true;
        }
        boost::system::error_code read_error;
        const std::size_t n = socket.read_some(buffer.prepare(room), read_error);
        if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
            registration.request_read(false);  // a wake-up with nothing to read
            continue;
        }
        if (read_error) co_return false;  // the end of its stream or a reset: a head begun is dropped
        buffer.commit(n);
        parse_buffered(parser, buffer, error);
        const bool whole = error || parser.is_done();
        registration.request_read(whole);
        if (whole) co_return true;
    }
}

// The answer's header as it goes out.
std::string header_text(HttpResponse& response) {
    http::response_serializer<SharedTextBody> serializer(response);
    serializer.split(true);
    std::string text;
    boost::system::error_code error;
    while (!error && !serializer.is_header_done()) {
        serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
            for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
                text.append(static_cast<const char*>(piece.data()), piece.size());
            }
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    return text;
}

// Writes the answer (its header alone for HEAD), and waits until the kernel has sent
// its last bytes: until then its client is still taking it. It times out once its
// client has taken nothing for the write timeout, as the kernel counts what it takes.
asio::awaitable<boost::system::error_code> write_answer(tcp::socket& socket, HttpResponse& response, bool head,
                                                        const ConnectionTable::Registration& registration,
                                                        const ServerLimits& limits) {
    const std::string header = header_text(response);
    const std::string_view body = head ? std::string_view() : std::string_view(response.body());
    const std::size_t total = header.size() + body.size();
    registration.writing();
    asio::steady_timer watch(socket.get_executor());
    auto against_watch = [&watch](auto step) {
        return asio::experimental::make_parallel_group(std::move(step), watch.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    };
    ConnectionTable::Registration::Progress progress{Clock::now(), false};
    for (std::size_t sent = 0; sent < total || !progress.all_sent;) {
        watch.expires_at(progress.last + limits.write_timeout);
        bool watched = false;  // the watch ended first
        boost::system::error_code error;
        if (sent < total) {
            std::array<asio::const_buffer, 2> rest{asio::buffer(header), asio::buffer(body)};
            if (sent < header.size()) {
                rest[0] += sent;
            } else {
                rest[0] = {};
                rest[1] += sent - header.size();
            }
            auto [order, write_error, n, watch_error] =
                co_await against_watch(socket.async_write_some(rest, asio::deferred));
            watched = order[0] == 1;
            error = write_error;
            sent += n;
        } else {
            bound_unsent_bytes(socket, 2);  // writable once nothing is unsent
            auto [order, wait_error, watch_error] =
                co_await against_watch(socket.async_wait(tcp::socket::wait_write, asio::deferred));
            bound_unsent_bytes(socket);
            watched = order[0] == 1;
            error = wait_error;
        }
        if (error && error != asio::error::operation_aborted) co_return error;
        progress = registration.progress();
        if (watched && Clock::now() - progress.last >= limits.write_timeout) co_return asio::error::timed_out;
    }
    co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<void> run_session(std::unique_ptr<beast::tcp_stream> owned, ConnectionTable::Registration registration,
                                  RequestHandler handler, ServerLimits limits) {
    beast::tcp_stream& stream = *owned;
    tcp::socket& socket = stream.socket();
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    bound_unsent_bytes(socket);
    // Holds at most one header, so a client that sends without reading queues no more.
    beast::flat_buffer buffer(limits.header_limit() + 1);
    asio::steady_timer deadline(stream.get_executor());
    bool answered_last = false;  // the last answer is written; the client may still send
    bool refused_last = false;   // and it refused the request, whose rest may still come
    for (bool first = true;; first = false) {
        deadline.expires_after(limits.header_timeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit()));
        parser.body_limit(limits.max_body);
        boost::system::error_code read_error;
        // A request read with the last one (pipelined) is handled at once.
        parse_buffered(parser, buffer, read_error);
        const bool whole = read_error || parser.is_done();
        if (!first && !registration.written(whole)) break;
        if (!whole && !co_await read_request(socket, buffer, parser, deadline, registration, read_error)) break;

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
            // While a newcomer waits for room, a kept-alive connection ends with this answer.
            response.keep_alive(keep_alive && !app_closes && !registration.last_answer());
            response.prepare_payload();
        }
        auto writing = write_answer(socket, response, head, registration, limits);
        const boost::system::error_code write_error = co_await std::move(writing);
        if (write_error == asio::error::timed_out) reset(socket);
        if (write_error) break;
        if (refused || !response.keep_alive()) {
            answered_last = registration.written(false);
            refused_last = refused.has_value();
            break;
        }
    }
    // Unread bytes at the close would reset the connection and lose the answer's tail:
    // what the client has sent beyond its last request is read and dropped first.
    if (answered_last && (refused_last || bytes_waiting(socket))) co_await linger(stream);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace vyr::http

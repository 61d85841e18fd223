#include "http/session.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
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

// Bytes asked of the socket for the first part of a request on a connection kept alive.
constexpr std::size_t first_read = 16 * 1024;

// A connection's standing in the table: what it waits for, then since when.
constexpr int standing_shift = 60;
std::uint64_t standing(Waiting what) {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t since = std::clamp<std::int64_t>(ticks, 0, (std::int64_t{1} << standing_shift) - 1);
    return (static_cast<std::uint64_t>(what) << standing_shift) | since;
}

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

// ---- the table

ConnectionTable::Registration::~Registration() {
    connection_->stream = nullptr;  // on the session's executor, like every close
    std::lock_guard guard(table_->mutex_);
    if (!connection_->closing) table_->connections_.erase(at_);  // one being closed has left already
}

void ConnectionTable::Registration::waiting(Waiting what) const { connection_->standing = standing(what); }

void ConnectionTable::Registration::working() const { connection_->standing = 0; }

std::optional<ConnectionTable::Registration> ConnectionTable::admit(beast::tcp_stream& stream,
                                                                    asio::any_io_executor executor) {
    auto connection = std::make_shared<Connection>();
    connection->executor = executor;
    connection->stream = &stream;
    connection->standing = standing(Waiting::Request);
    std::shared_ptr<Connection> evicted;
    std::list<std::shared_ptr<Connection>>::iterator at;
    {
        std::lock_guard guard(mutex_);
        if (connections_.size() >= capacity_) {
            auto first = connections_.end();
            std::uint64_t first_standing = 0;
            for (auto other = connections_.begin(); other != connections_.end(); ++other) {
                const std::uint64_t other_standing = (*other)->standing.load();
                if (other_standing != 0 && (first == connections_.end() || other_standing < first_standing)) {
                    first = other;
                    first_standing = other_standing;
                }
            }
            if (first == connections_.end()) return std::nullopt;
            evicted = std::move(*first);
            evicted->closing = true;
            connections_.erase(first);
        }
        at = connections_.insert(connections_.end(), connection);
    }
    if (evicted) {
        asio::post(evicted->executor, [evicted] {
            if (evicted->stream != nullptr) evicted->stream->close();
        });
    }
    return std::optional<Registration>(std::in_place, shared_from_this(), at, std::move(connection));
}

// ---- one connection

asio::awaitable<void> run_session(tcp::socket socket, RequestHandler handler,
                                  std::shared_ptr<ConnectionTable> table, ServerLimits limits) {
    const asio::any_io_executor executor = socket.get_executor();
    beast::tcp_stream stream(std::move(socket));
    const auto registration = table->admit(stream, executor);
    if (!registration) {
        stream.close();
        co_return;
    }
    // Holds at most one header, so a client that sends without reading queues no more.
    beast::flat_buffer buffer(limits.header_limit() + 1);
    // Waiting for a whole request from admission; waiting on the peer from the start
    // of each answer's write until the next request begins, then for the whole of it.
    for (bool answered = false;; answered = true) {
        stream.expires_after(limits.header_timeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit()));
        parser.body_limit(limits.max_body);
        boost::system::error_code read_error;
        if (answered) {
            if (buffer.size() == 0) {
                auto [error, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, first_read)),
                                                                  asio::as_tuple(asio::use_awaitable));
                if (error) break;  // left, reset, timed out or closed to make room
                buffer.commit(n);
            }
            registration->waiting(Waiting::Request);
            parse_buffered(parser, buffer, read_error);
        }
        if (!read_error && !parser.is_done()) {
            std::tie(read_error, std::ignore) =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        }
        registration->working();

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
            const SessionPeer peer(stream, *registration);
            auto handling = handler(std::move(request), peer);
            response = co_await std::move(handling);
            const bool app_closes = beast::iequals(response[http::field::connection], "close");
            response.version(version);
            response.keep_alive(keep_alive && !app_closes);
            response.prepare_payload();
        }

        registration->waiting(Waiting::Peer);
        stream.expires_after(limits.write_timeout);
        boost::system::error_code write_error;
        if (head) {
            http::response_serializer<SharedTextBody> serializer(response);
            std::tie(write_error, std::ignore) =
                co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(write_error, std::ignore) =
                co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        }
        if (write_error) break;
        if (refused) {
            co_await linger(stream);
            break;
        }
        if (!response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace vyr::http

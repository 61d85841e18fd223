// One HTTP/1.1 connection of a server, and the table that caps how many are
// open at once. Sessions only move bytes: answers come from the request handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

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
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);  // for one answer
    std::size_t max_target = 8 * 1024;
    std::size_t max_header_fields = 16 * 1024;  // bytes of the field lines
    std::uint64_t max_body = 0;                  // bytes of a request body: none, every route is GET

    // The parser's limit on a whole header: request line and fields.
    [[nodiscard]] std::size_t header_limit() const { return max_target + max_header_fields; }
};

// The default limits, with at most half of this process's descriptors for connections.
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

// What an open connection waits for, in the order connections are closed to make
// room at the cap; within one kind, the one that has waited longest goes first.
enum class Waiting : std::uint8_t {
    Request = 1,  // a whole request: a new connection that has sent none, or a head begun
    Peer = 2,     // its peer, between requests: to take an answer or to begin the next request
    Answer = 3,   // its answer's turn to be built
};

// The open connections. Each is either working on a request or waiting (see Waiting).
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    struct Connection {
        boost::asio::any_io_executor executor;       // the session's own; stream is touched only there
        boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
        // What it waits for (high bits) and since when (steady-clock ticks): the
        // smallest goes first; 0 while working, never closed.
        std::atomic<std::uint64_t> standing{0};
        bool closing = false;  // out of the table; guarded by its mutex
    };

    // Removes its connection from the table when it goes.
    class Registration {
    public:
        Registration(std::shared_ptr<ConnectionTable> table, std::list<std::shared_ptr<Connection>>::iterator at,
                     std::shared_ptr<Connection> connection)
            : table_(std::move(table)), at_(at), connection_(std::move(connection)) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

        void waiting(Waiting what) const;
        void working() const;

    private:
        std::shared_ptr<ConnectionTable> table_;
        std::list<std::shared_ptr<Connection>>::iterator at_;
        std::shared_ptr<Connection> connection_;
    };

    [[nodiscard]] static std::shared_ptr<ConnectionTable> create(std::size_t capacity) {
        return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity));
    }

    // Registers a new connection, waiting for its first request. When the table is
    // full, a waiting connection is closed to make room, in the order of Waiting;
    // when none waits, the new one is refused (nullopt).
    [[nodiscard]] std::optional<Registration> admit(boost::beast::tcp_stream& stream,
                                                    boost::asio::any_io_executor executor);

private:
    explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

    std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> connections_;  // open and not being closed
    std::size_t capacity_;
};

// Serves one connection until the peer leaves, a limit is passed or it is closed
// to make room. Malformed requests get their status before the connection closes.
[[nodiscard]] boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, RequestHandler handler,
                                                       std::shared_ptr<ConnectionTable> table, ServerLimits limits);

}  // namespace vyr::http

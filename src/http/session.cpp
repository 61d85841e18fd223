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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/kernel_view.hpp"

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

// What a request waiting its turn gets when its connection is closed for a newcomer.
constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// What a session shares with the table's wake-up and with the work of a request that
// waits its turn, which may outlive it. Touched only on the session's executor.
struct SessionLink {
    SessionLink(const asio::any_io_executor& executor, ConnectionTable::Moves moves, int descriptor,
                RequestHandler handler)
        : alarm(executor), moves(std::move(moves)), descriptor(descriptor), handler(std::move(handler)) {}

    // Every wait of the session is against it: cut short by its deadline, by the table's
    // wake-up once the connection is marked, and by the end of the work it waits for.
    asio::steady_timer alarm;
    ConnectionTable::Moves moves;
    int descriptor;
    // The session's handler, and what it holds, for as long as work it made runs.
    const RequestHandler handler;
    bool open = true;      // the session still holds its socket
    bool closing = false;  // the session ends as its mark says: nothing else cuts its waits
};

// The work of a request waiting its turn, run apart from its session.
struct Turn {
    bool done = false;
    std::optional<HttpResponse> answer;  // none when it made none, or failed
};

// The client of a session's connection, for the request being answered.
class SessionPeer final : public Peer {
public:
    explicit SessionPeer(std::shared_ptr<SessionLink> link) : link_(std::move(link)) {}

    // Closed here, marked to make room for a newcomer, or reset by the client: gone.
    // The end of its stream only ends its requests. Bytes it has sent since (a
    // pipelined request) leave it here.
    Presence presence() const override {
        if (!link_->open || link_->moves.marked()) return Presence::Gone;
        char byte = 0;
        const ssize_t n = ::recv(link_->descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return Presence::Here;
        if (n == 0) return Presence::Finished;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Presence::Here : Presence::Gone;
    }
    asio::awaitable<std::optional<HttpResponse>> wait_turn(Work work) const override;
    bool working() const override {
        (void)link_->moves.building();
        return !link_->moves.marked();
    }

private:
    std::shared_ptr<SessionLink> link_;
};

// Runs the work of a request waiting its turn, and wakes the session when it is done,
// unless the session has been marked and ends meanwhile.
asio::awaitable<void> run_apart(std::shared_ptr<SessionLink> link, std::shared_ptr<Turn> turn, Peer::Work work) {
    try {
        const SessionPeer peer(link);
        turn->answer = co_await work(peer);
    } catch (const std::exception&) {  // the request goes without an answer
    }
    turn->done = true;
    if (!link->closing) link->alarm.cancel();
}

asio::awaitable<std::optional<HttpResponse>> SessionPeer::wait_turn(Work work) const {
    if (!link_->moves.queued()) co_return std::nullopt;
    const auto turn = std::make_shared<Turn>();
    asio::co_spawn(link_->alarm.get_executor(), run_apart(link_, turn, std::move(work)), asio::detached);
    link_->alarm.expires_at(Clock::time_point::max());
    while (!turn->done && !link_->moves.marked()) {
        co_await link_->alarm.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!turn->done) co_return std::nullopt;  // marked: its session answers 503
    (void)link_->moves.building();
    co_return std::move(turn->answer);
}

// Waits for `step` or the link's alarm, whichever ends first; the first of the results
// tells which (0: the step).
template <class Step>
auto against_alarm(SessionLink& link, Step step) {
    return asio::experimental::make_parallel_group(std::move(step), link.alarm.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// Whether the client has sent bytes that wait unread in the socket.
bool bytes_waiting(tcp::socket& socket) {
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Makes the close a reset: the kernel lets go at once of the bytes it still holds for
// a client that takes nothing.
void reset(tcp::socket& socket) {
    const linger at_once{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
}

// Reads and drops what the peer still sends, for a short while, after our side has shut.
asio::awaitable<void> linger(tcp::socket& socket, SessionLink& link) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    link.alarm.expires_after(linger_time);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; drained < linger_bytes;) {
        auto [order, error, n, alarm_error] =
            co_await against_alarm(link, socket.async_read_some(asio::buffer(sink), asio::deferred));
        if (order[0] != 0 || error) break;
        drained += n;
    }
}

// Bounds the kernel's queue of unsent bytes: the socket is writable while it holds
// fewer than half of them. So a client that stops reading holds little of the server's
// memory there. Advice only: a kernel without it sends as before.
void bound_unsent_bytes(tcp::socket& socket, int bytes = unsent_bytes) {
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// Reads the rest of one request into the parser: waits until the socket is readable,
// then claims the connection (Busy) before taking bytes, so that no byte the server has
// received is out of the table's sight; a whole request keeps it Busy, part of a head
// leaves it waiting as before. False when the connection ends (left, reset, timed out,
// marked) with nothing to answer; `error` is a request that cannot be read.
asio::awaitable<bool> read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, SessionLink& link,
                                   boost::system::error_code& error) {
    for (;;) {
        if (link.moves.marked()) co_return false;
        auto [order, wait_error, alarm_error] =
            co_await against_alarm(link, socket.async_wait(tcp::socket::wait_read, asio::deferred));
        if (order[0] != 0 || wait_error) co_return false;
        if (!link.moves.claim()) co_return false;
        const std::size_t room = beast::read_size(buffer, request_read);
        if (room == 0) {
            error = http::error::buffer_overflow;
            co_return link.moves.request_read(true);
        }
        boost::system::error_code read_error;
        const std::size_t n = socket.read_some(buffer.prepare(room), read_error);
        if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
            if (!link.moves.request_read(false)) co_return false;  // a wake-up with nothing to read
            continue;
        }
        if (read_error) co_return false;  // the end of its stream or a reset: a head begun is dropped
        buffer.commit(n);
        parse_buffered(parser, buffer, error);
        const bool whole = error || parser.is_done();
        if (!link.moves.request_read(whole)) co_return false;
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

enum class Written { Whole, Failed, TimedOut, Marked };

// Writes the answer (its header alone for HEAD); with `deliver`, waits after until the
// kernel has sent its last bytes: until then its client is still taking it, and the
// connection must not be closed as idle. That is needed only when no further request
// is in hand. It times out once its client has taken nothing for the write timeout.
asio::awaitable<Written> write_answer(tcp::socket& socket, SessionLink& link, HttpResponse& response, bool head,
                                      bool deliver, const ServerLimits& limits) {
    const std::string header = header_text(response);
    const std::string_view body = head ? std::string_view() : std::string_view(response.body());
    const std::size_t total = header.size() + body.size();
    ConnectionTable::Moves::Progress progress{Clock::now(), false};
    for (std::size_t sent = 0; sent < total || (deliver && !progress.all_sent);) {
        // Looked at again well within the timeout: where the kernel does not say when the
        // client last took bytes, progress is dated by the look that sees it.
        link.alarm.expires_at(std::min(progress.last + limits.write_timeout, Clock::now() + limits.write_timeout / 8));
        bool alarmed = false;  // the alarm ended the wait
        std::size_t accepted = 0;
        boost::system::error_code error;
        if (sent < total) {
            std::array<asio::const_buffer, 2> rest{asio::buffer(header), asio::buffer(body)};
            if (sent < header.size()) {
                rest[0] += sent;
            } else {
                rest[0] = {};
                rest[1] += sent - header.size();
            }
            auto [order, write_error, n, alarm_error] =
                co_await against_alarm(link, socket.async_write_some(rest, asio::deferred));
            alarmed = order[0] == 1;
            error = write_error;
            accepted = n;
            sent += n;
        } else {
            bound_unsent_bytes(socket, 2);  // writable once nothing is unsent
            auto [order, wait_error, alarm_error] =
                co_await against_alarm(link, socket.async_wait(tcp::socket::wait_write, asio::deferred));
            bound_unsent_bytes(socket);
            alarmed = order[0] == 1;
            error = wait_error;
        }
        if (error && error != asio::error::operation_aborted) co_return Written::Failed;
        const auto now = link.moves.progress(accepted);
        if (!now) co_return Written::Marked;
        progress = *now;
        if (alarmed && Clock::now() - progress.last >= limits.write_timeout) co_return Written::TimedOut;
    }
    co_return Written::Whole;
}

// Writes the whole text, giving up after `patience`; whether it went.
asio::awaitable<bool> write_whole(tcp::socket& socket, SessionLink& link, std::string_view text,
                                  Clock::duration patience) {
    link.alarm.expires_after(patience);
    auto [order, error, n, alarm_error] =
        co_await against_alarm(link, asio::async_write(socket, asio::buffer(text), asio::deferred));
    co_return order[0] == 0 && !error;
}

// How a session ends.
enum class Ending {
    Close,
    Reset,       // a client that took nothing of its answer
    Busy,        // marked while its request waited its turn: answered 503
    AfterLast,   // its last answer written: what the client still sent is read first
};

}  // namespace

asio::awaitable<void> run_session(std::unique_ptr<beast::tcp_stream> owned, ConnectionTable::Registration registration,
                                  RequestHandler handler, ServerLimits limits) {
    tcp::socket& socket = owned->socket();
    const asio::any_io_executor executor = socket.get_executor();
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    // An answer goes out in one write: held back for the last one's acknowledgement, the
    // answers to pipelined requests would wait on the client's delayed acknowledgements.
    socket.set_option(tcp::no_delay(true), ignored);
    bound_unsent_bytes(socket);
    const auto link =
        std::make_shared<SessionLink>(executor, registration, socket.native_handle(), std::move(handler));
    registration.on_wake([executor, weak = std::weak_ptr<SessionLink>(link)] {
        asio::post(executor, [weak] {
            const auto woken = weak.lock();
            if (woken && !woken->closing) woken->alarm.cancel();
        });
    });
    // Holds at most one header, so a client that sends without reading queues no more.
    beast::flat_buffer buffer(limits.header_limit() + 1);
    std::optional<http::request_parser<http::string_body>> parser;
    boost::system::error_code read_error;
    // Begins the next request with what the buffer holds (often a whole one, pipelined);
    // whether that is a whole request, or one that cannot be read.
    auto next_request = [&] {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(limits.header_limit()));
        parser->body_limit(limits.max_body);
        read_error = {};
        parse_buffered(*parser, buffer, read_error);
        return read_error || parser->is_done();
    };
    Ending ending = Ending::Close;
    bool refused_last = false;  // the last answer refused the request, whose rest may still come
    for (bool in_hand = next_request();;) {
        if (!in_hand) {
            link->alarm.expires_after(limits.header_timeout);
            if (!co_await read_request(socket, buffer, *parser, *link, read_error)) break;
        }
        std::optional<http::status> refused;
        if (read_error) {
            refused = read_error_status(read_error, parser->get().target(), limits);
            if (!refused) break;
        } else {
            refused = request_limit_status(parser->get(), limits);
        }
        HttpResponse response;
        bool head = false;
        if (refused) {
            response = refusal(*refused);
        } else {
            HttpRequest request = parser->release();
            head = request.method() == http::verb::head;
            const unsigned version = request.version() == 10 ? 10 : 11;
            const bool keep_alive = request.keep_alive();
            try {
                const SessionPeer peer(link);
                auto handling = link->handler(std::move(request), peer);
                response = co_await std::move(handling);
            } catch (const std::exception&) {
                break;  // no answer: the connection closes
            }
            const bool app_closes = beast::iequals(response[http::field::connection], "close");
            response.version(version);
            // While a newcomer waits for room, a kept-alive connection ends with this answer.
            response.keep_alive(keep_alive && !app_closes && !registration.last_answer());
            response.prepare_payload();
        }
        const bool last = refused || !response.keep_alive();
        in_hand = !last && next_request();
        if (!registration.writing()) break;
        const Written written = co_await write_answer(socket, *link, response, head, !in_hand, limits);
        if (written == Written::TimedOut) ending = Ending::Reset;
        if (written != Written::Whole) break;
        if (last) {
            if (registration.written(false)) ending = Ending::AfterLast;
            refused_last = refused.has_value();
            break;
        }
        if (!registration.written(in_hand)) break;
    }
    // Marked by the table: it ends as the phase it was marked in says.
    if (const auto marked = registration.marked(); marked && ending == Ending::Close) {
        if (*marked == Phase::Writing) ending = Ending::Reset;
        if (*marked == Phase::Queued) ending = Ending::Busy;
    }
    link->closing = registration.marked().has_value();
    switch (ending) {
        case Ending::Busy:
            // Whole, after whatever answer went before it on this connection.
            if (co_await write_whole(socket, *link, busy_answer, limits.reader_stall)) {
                co_await linger(socket, *link);
            } else {
                reset(socket);
            }
            break;
        case Ending::Reset:
            reset(socket);
            break;
        case Ending::AfterLast:
            // Unread bytes at the close would reset the connection and lose the answer's
            // tail: what the client has sent beyond its last request is read and dropped first.
            if (refused_last || bytes_waiting(socket)) co_await linger(socket, *link);
            break;
        case Ending::Close:
            break;
    }
    registration.leave();
    link->open = false;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace vyr::http

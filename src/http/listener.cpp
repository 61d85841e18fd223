#include "http/listener.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/kernel_view.hpp"
#include "http/runtime.hpp"

namespace vyr::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// How long a newcomer waits for room at most before the table is asked again.
constexpr auto room_look = std::chrono::milliseconds(100);

// Where the table tells the loop of room: on the loop's own executor, which runs one
// thing at a time, a flag and a timer whose wait it cuts short.
struct RoomSignal {
    explicit RoomSignal(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool told = false;
};

// Stops the table telling this loop of room once the loop has ended.
struct RoomWatch {
    std::shared_ptr<ConnectionTable> table;
    ~RoomWatch() { table->on_room(nullptr); }
};

bool connection_error(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::connection_refused;
}

// Out of descriptors or memory: worth another try after a pause.
bool resource_error(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> open_listener(tcp::acceptor& acceptor, const std::string& host,
                                                                std::uint16_t port) {
    const std::string no_address = "could not resolve to any address";
    if (host.empty()) co_return std::unexpected(no_address);
    tcp::resolver resolver(acceptor.get_executor());
    const std::string bare_host =
        host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
    const std::string service = std::to_string(port);
    auto [resolve_error, found] =
        co_await resolver.async_resolve(bare_host, service, tcp::resolver::passive | tcp::resolver::numeric_service,
                                        asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return std::unexpected(os_error_text(resolve_error));
    if (found.empty()) co_return std::unexpected(no_address);
    const tcp::endpoint endpoint = found.begin()->endpoint();
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return std::unexpected(os_error_text(error));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::string> accept_sessions(tcp::acceptor& acceptor, RequestHandler handler,
                                             std::shared_ptr<ConnectionTable> table, ServerLimits limits) {
    // Sessions get strands of the acceptor's executor, not of the one this loop runs on.
    const auto executor = acceptor.get_executor();
    // Told when a connection leaves while a newcomer waits for room.
    const auto loop = co_await asio::this_coro::executor;
    const auto room = std::make_shared<RoomSignal>(loop);
    table->on_room([loop, told = std::weak_ptr<RoomSignal>(room)] {
        asio::post(loop, [told] {
            if (const auto signal = told.lock()) {
                signal->told = true;
                signal->timer.cancel();
            }
        });
    });
    const RoomWatch watch{table};
    // Until room is told, or `at` (a while when there is no such time); false when cancelled from outside.
    auto wait_for_room = [&room](std::optional<Clock::time_point> at) -> asio::awaitable<bool> {
        if (!room->told) {
            room->timer.expires_at(at.value_or(Clock::now() + room_look));
            auto [error] = co_await room->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error && !room->told) co_return false;
        }
        room->told = false;
        co_return true;
    };
    bool tried_again = false;  // the last accept was tried again at once, a descriptor being free
    for (;;) {
        const auto session_strand = asio::make_strand(executor);  // each session runs on its own
        const std::uint64_t freed = table->places_freed();        // before the accept is tried
        auto [error, peer] = co_await acceptor.async_accept(session_strand, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return os_error_text(error);  // cancelled from outside
        if (error && connection_error(error)) continue;
        if (error && resource_error(error)) {
            // Out of descriptors before the cap: room is made as at the cap, once for each
            // newcomer the listen queue holds. The kernel fails an accept without a free
            // descriptor before it looks at the queue: with none there, one is awaited first.
            const std::size_t newcomers = queued_newcomers(acceptor.native_handle());
            if (newcomers == 0) {
                auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                                 asio::as_tuple(asio::use_awaitable));
                if (wait_error == asio::error::operation_aborted) co_return os_error_text(wait_error);
                tried_again = false;
                continue;
            }
            // The failure may be stale by now, however late this runs: room that came since
            // (a descriptor free now, or a place the table freed) is tried first.
            if (!std::exchange(tried_again, true) && descriptor_free(acceptor.native_handle())) continue;
            const auto made = table->make_room(newcomers, freed);
            if (made.freed_since) continue;
            table->newcomers_wait(newcomers);
            if (!co_await wait_for_room(made.next)) co_return os_error_text(asio::error::operation_aborted);
            tried_again = false;
            continue;
        }
        if (error) co_return os_error_text(error);
        tried_again = false;
        auto stream = std::make_unique<beast::tcp_stream>(std::move(peer));
        const auto session_executor = stream->get_executor();
        // When no connection may go yet, this one waits, and the next ones in the listen
        // queue, until one leaves or may go.
        for (;;) {
            auto admitted = table->admit(stream->socket().native_handle());
            if (admitted.registration) {
                table->room_found();
                asio::co_spawn(session_executor,
                               run_session(std::move(stream), std::move(*admitted.registration), handler, limits),
                               asio::detached);
                break;
            }
            table->newcomers_wait(1 + queued_newcomers(acceptor.native_handle()));
            if (!co_await wait_for_room(admitted.retry_at)) co_return os_error_text(asio::error::operation_aborted);
        }
    }
}

}  // namespace vyr::http

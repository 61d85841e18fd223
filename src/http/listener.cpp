#include "http/listener.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/runtime.hpp"

namespace vyr::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto accept_backoff = std::chrono::seconds(1);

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
    for (;;) {
        const auto session_strand = asio::make_strand(executor);  // each session runs on its own
        auto [error, peer] = co_await acceptor.async_accept(session_strand, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return os_error_text(error);  // cancelled from outside
        if (error && connection_error(error)) continue;
        if (error && resource_error(error)) {
            asio::steady_timer pause(executor, accept_backoff);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (error) co_return os_error_text(error);
        tcp::socket socket(std::move(peer));
        const auto session_executor = socket.get_executor();
        asio::co_spawn(session_executor, run_session(std::move(socket), handler, table, limits), asio::detached);
    }
}

}  // namespace vyr::http

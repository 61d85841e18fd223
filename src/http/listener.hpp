// The listening socket of a server and its accept loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/session.hpp"

namespace vyr::http {

// Binds to the first address the host (an address or a name, an IPv6 literal
// in brackets or not) resolves to, and listens; the error is its text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> open_listener(
    boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::uint16_t port);

// Accepts connections, each registered in the table and served by run_session on
// its own strand of the acceptor's executor (whatever executor the loop itself
// runs on), until an error that another try cannot mend; ends with that error's
// text. At the cap with no connection that may go, it accepts no more until one
// leaves or may go, and asks the next answer to be its connection's last. Refused and
// reset connections are skipped; out of descriptors or memory, it makes room as at the
// cap, once for each newcomer the listen queue holds, and retries once room is told or
// after a while; unless room came after the accept failed (a place the table freed, or
// a descriptor free now): then it retries first. It never retries at once otherwise.
[[nodiscard]] boost::asio::awaitable<std::string> accept_sessions(boost::asio::ip::tcp::acceptor& acceptor,
                                                                  RequestHandler handler,
                                                                  std::shared_ptr<ConnectionTable> table,
                                                                  ServerLimits limits);

}  // namespace vyr::http

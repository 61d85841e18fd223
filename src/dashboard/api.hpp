// The dashboard's JSON API: nine GET routes under /api/, their query decoding,
// the envelope, and the CORS and compression layers that wrap these routes only.
// Requests in, answers out: no sockets here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dashboard/records.hpp"
#include "http/allowed_hosts.hpp"
#include "http/answer_cache.hpp"
#include "http/answer_memory.hpp"
#include "http/async_mutex.hpp"
#include "http/build_gate.hpp"
#include "http/message.hpp"
#include "http/peer.hpp"

namespace vyr::dashboard {

// The word the server names itself by, in its console lines and health message.
inline constexpr std::string_view server_name = "Duzar";
// The `source` of every envelope.
inline constexpr std::string_view api_source = "duzar-dashboard";

// What every handler receives. The result is stored once before the listener
// exists and never changed; each data handler holds the lock while it copies.
struct DashboardServerState {
    std::shared_ptr<http::AsyncMutex<std::optional<DashboardResult>>> dashboard;
    std::chrono::steady_clock::time_point started_at;
};

// An empty state whose uptime counts from now.
[[nodiscard]] DashboardServerState make_server_state();

struct TradesQuery {
    std::optional<std::string> side;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::int32_t> trade_id;
};

struct Pagination {
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::uint64_t count = 0;
};

struct TradesResponse {
    std::vector<ExtendedTradeInfo> trades;
    Pagination pagination;
    TradesQuery filters;
};

// The query of /api/trades, read as an HTML form; the error is the reason text
// ("invalid digit found in string", "duplicate field `side`", ...).
[[nodiscard]] std::expected<TradesQuery, std::string> read_trades_query(std::string_view query);

// The :trade_id segment of /api/trades/:trade_id (percent-escaped); the error is
// the whole answer text "Invalid URL: Cannot parse `...` to a `i32`".
[[nodiscard]] std::expected<std::int32_t, std::string> read_trade_id(std::string_view segment);

// Filters by side (full Unicode lower case on both sides) and trade id, then
// pages; intrabar paths are dropped unless a trade id was asked for.
[[nodiscard]] TradesResponse select_trades(std::span<const ExtendedTradeInfo> trades, const TradesQuery& query);

// The answer cache's key for a GET to this target: the route and the filters as
// read from the query, so that unknown parameters, or the order of the
// parameters, never make a new answer. nullopt for targets answered without the
// cache (health, the endpoint list, malformed queries, paths of no route).
[[nodiscard]] std::optional<std::string> answer_cache_key(std::string_view target);

class ApiRouter {
public:
    // hosts: the origins the CORS layer answers. blocking: where the data routes'
    // answers are written and compressed, and where the cache's clock runs; without
    // it, in place. builds: how many of those are made at once, shared by the
    // routers of one server. memory: the budget of answers not yet delivered.
    ApiRouter(DashboardServerState state, http::AllowedHosts hosts,
              std::optional<boost::asio::any_io_executor> blocking,
              std::shared_ptr<http::BuildGate> builds = nullptr, std::shared_ptr<http::AnswerMemory> memory = nullptr)
        : state_(std::move(state)),
          hosts_(std::move(hosts)),
          blocking_(std::move(blocking)),
          cache_(std::make_shared<http::AnswerCache>(http::default_cache_bytes, blocking_)),
          builds_(builds ? std::move(builds) : http::BuildGate::create()),
          memory_(memory ? std::move(memory) : http::AnswerMemory::create(http::default_answer_bytes)) {}

    // Whether a request path (without query) is one of the nine routes.
    [[nodiscard]] bool matches(std::string_view path) const;

    // The answer to a request whose path matches: OPTIONS is the CORS preflight,
    // other methods than GET get 405. An allowed Origin is echoed in
    // Access-Control-Allow-Origin, others get no CORS header; every answer says
    // Vary: origin, accept-encoding and is compressed when it qualifies.
    // A data route's answer not in the cache waits its turn at the build gate;
    // when its peer is gone, or has ended its sending side and had to wait, or
    // the gate is abandoned, it is not built and the answer is 503 with "Connection: close".
    [[nodiscard]] boost::asio::awaitable<http::HttpResponse> handle(const http::HttpRequest& request,
                                                                    const http::Peer* peer = nullptr) const;

private:
    void add_cors(const http::HttpRequest& request, http::HttpResponse& response) const;

    DashboardServerState state_;
    http::AllowedHosts hosts_;
    std::optional<boost::asio::any_io_executor> blocking_;
    std::shared_ptr<http::AnswerCache> cache_;
    std::shared_ptr<http::BuildGate> builds_;
    std::shared_ptr<http::AnswerMemory> memory_;
};

[[nodiscard]] ApiRouter build_api_router(DashboardServerState state, http::AllowedHosts hosts = http::AllowedHosts(),
                                         std::optional<boost::asio::any_io_executor> blocking = std::nullopt,
                                         std::shared_ptr<http::BuildGate> builds = nullptr,
                                         std::shared_ptr<http::AnswerMemory> memory = nullptr);

}  // namespace vyr::dashboard

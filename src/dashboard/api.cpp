#include "dashboard/api.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/lower_case.hpp"
#include "common/utf8.hpp"
#include "dashboard/dashboard_json.hpp"
#include "http/blocking_work.hpp"
#include "http/compression.hpp"
#include "http/url_text.hpp"

namespace vyr::dashboard {

struct HealthResponse {
    std::string status;
    std::string message;
    std::string version;
    std::int64_t timestamp = 0;
    std::uint64_t uptime_seconds = 0;
};

struct EndpointInfo {
    std::string path;
    std::string method;
    std::string description;
    std::optional<std::vector<std::string>> query_params;
};

struct EndpointList {
    std::vector<EndpointInfo> endpoints;
};

struct TradeDetailResponse {
    ExtendedTradeInfo trade;
};

}  // namespace vyr::dashboard

template <>
struct vyr::RecordFields<vyr::dashboard::HealthResponse> {
    using R = vyr::dashboard::HealthResponse;
    static constexpr std::string_view name = "HealthResponse";
    static constexpr auto fields = std::tuple{field("status", &R::status), field("message", &R::message),
                                              field("version", &R::version), field("timestamp", &R::timestamp),
                                              field("uptime_seconds", &R::uptime_seconds)};
};

template <>
struct vyr::RecordFields<vyr::dashboard::EndpointInfo> {
    using R = vyr::dashboard::EndpointInfo;
    static constexpr std::string_view name = "EndpointInfo";
    static constexpr auto fields = std::tuple{field("path", &R::path), field("method", &R::method),
                                              field("description", &R::description),
                                              field("query_params", &R::query_params)};
};

template <>
struct vyr::RecordFields<vyr::dashboard::EndpointList> {
    using R = vyr::dashboard::EndpointList;
    static constexpr std::string_view name = "EndpointList";
    static constexpr auto fields = std::tuple{field("endpoints", &R::endpoints)};
};

template <>
struct vyr::RecordFields<vyr::dashboard::TradesQuery> {
    using R = vyr::dashboard::TradesQuery;
    static constexpr std::string_view name = "TradesQuery";
    static constexpr auto fields = std::tuple{field("side", &R::side), field("limit", &R::limit),
                                              field("offset", &R::offset), field("trade_id", &R::trade_id)};
};

template <>
struct vyr::RecordFields<vyr::dashboard::Pagination> {
    using R = vyr::dashboard::Pagination;
    static constexpr std::string_view name = "Pagination";
    static constexpr auto fields = std::tuple{field("total", &R::total), field("offset", &R::offset),
                                              field("limit", &R::limit), field("count", &R::count)};
};

template <>
struct vyr::RecordFields<vyr::dashboard::TradesResponse> {
    using R = vyr::dashboard::TradesResponse;
    static constexpr std::string_view name = "TradesResponse";
    static constexpr auto fields = std::tuple{field("trades", &R::trades), field("pagination", &R::pagination),
                                              field("filters", &R::filters)};
};

template <>
struct vyr::RecordFields<vyr::dashboard::TradeDetailResponse> {
    using R = vyr::dashboard::TradeDetailResponse;
    static constexpr std::string_view name = "TradeDetailResponse";
    static constexpr auto fields = std::tuple{field("trade", &R::trade)};
};

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json::JsonCompactWriter;
using namespace vyr::http;

enum class Route {
    Health,
    Endpoints,
    DashboardData,
    Trades,
    TradeById,
    PerformanceMetrics,
    EquityCurve,
    DrawdownCurve,
    MonthlyReturns,
};

struct RouteRow {
    Route route;
    std::string_view path;
    std::string_view description;
};

// In registration order; also the endpoint list.
constexpr std::array<RouteRow, 9> routes{{
    {Route::Health, "/api/health", "Health check сервера с uptime"},
    {Route::Endpoints, "/api/endpoints", "Список всех доступных API эндпоинтов"},
    {Route::DashboardData, "/api/dashboard-data", "Полные данные дашборда в структурированном виде"},
    {Route::Trades, "/api/trades", "Данные о торгах с фильтрацией и пагинацией"},
    {Route::TradeById, "/api/trades/:trade_id", "Получить конкретную сделку и интрабар данные по trade_id"},
    {Route::PerformanceMetrics, "/api/performance-metrics", "Метрики производительности стратегии"},
    {Route::EquityCurve, "/api/equity-curve", "Кривая эквити с временными метками"},
    {Route::DrawdownCurve, "/api/drawdown-curve", "Кривая просадки с пиками"},
    {Route::MonthlyReturns, "/api/monthly-returns", "Месячные доходности по годам"},
}};

constexpr std::array<std::string_view, 4> trades_query_keys{"side", "limit", "offset", "trade_id"};
constexpr std::string_view trade_path_prefix = "/api/trades/";

struct Matched {
    Route route;
    std::string_view segment;  // the :trade_id text
};

[[nodiscard]] std::optional<Matched> match_route(std::string_view path) {
    for (const RouteRow& row : routes) {
        if (row.route != Route::TradeById && row.path == path) return Matched{row.route, {}};
    }
    if (path.starts_with(trade_path_prefix)) {
        const std::string_view segment = path.substr(trade_path_prefix.size());
        if (!segment.empty() && segment.find('/') == std::string_view::npos) {
            return Matched{Route::TradeById, segment};
        }
    }
    return std::nullopt;
}

// ---- numbers of the query and the path

enum class IntError { Empty, InvalidDigit, TooLarge, TooSmall };

std::string_view int_error_text(IntError error) {
    switch (error) {
        case IntError::Empty:
            return "cannot parse integer from empty string";
        case IntError::InvalidDigit:
            return "invalid digit found in string";
        case IntError::TooLarge:
            return "number too large to fit in target type";
        case IntError::TooSmall:
            return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

// Decimal digits, with a leading '-' for signed types; the first fault in
// reading order decides the error.
template <class Int>
[[nodiscard]] std::expected<Int, IntError> parse_decimal(std::string_view text) {
    if (text.empty()) return std::unexpected(IntError::Empty);
    bool negative = false;
    if constexpr (std::is_signed_v<Int>) {
        if (text.front() == '-') {
            negative = true;
            text.remove_prefix(1);
            if (text.empty()) return std::unexpected(IntError::InvalidDigit);
        }
    }
    Int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(IntError::InvalidDigit);
        const Int digit = static_cast<Int>(c - '0');
        if (negative) {
            if (value < (std::numeric_limits<Int>::min() + digit) / 10) return std::unexpected(IntError::TooSmall);
            value = static_cast<Int>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<Int>::max() - digit) / 10) return std::unexpected(IntError::TooLarge);
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    return value;
}

// ---- answers

HttpResponse empty_answer(http::status status) { return HttpResponse{status, 11}; }

HttpResponse text_answer(http::status status, std::string body) {
    HttpResponse response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    return response;
}

HttpResponse json_answer(SharedText body) {
    HttpResponse response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    return response;
}

// Text the envelope's writer holds before it spills into the answer's buffer.
constexpr std::size_t spill_bytes = 64 * 1024;

// {"status":"success","data":...,"message":null,"source":...,"timestamp":...}
template <class WriteData>
MappedBuffer envelope(std::int64_t timestamp, WriteData&& write_data) {
    MappedBuffer out;
    std::string piece;
    JsonCompactWriter w(piece, out, spill_bytes);
    w.begin_object();
    w.plain_key("status");
    w.string_value("success");
    w.plain_key("data");
    write_data(w);
    w.plain_key("message");
    w.null_value();
    w.plain_key("source");
    w.string_value(api_source);
    w.plain_key("timestamp");
    w.int_value(timestamp);
    w.end_object();
    w.spill();
    return out;
}

template <class Record>
std::string record_json(const Record& record) {
    std::string out;
    JsonCompactWriter w(out);
    json::write_json_value(w, record);
    return out;
}

HttpResponse health_answer(const DashboardServerState& state) {
    const auto uptime = std::chrono::steady_clock::now() - state.started_at;
    const HealthResponse health{
        .status = "healthy",
        .message = "VYR Trading Dashboard " + std::string(server_name) + " Server is running",
        .version = "2.0.0",
        .timestamp = unix_seconds_now(),
        .uptime_seconds = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(uptime).count())),
    };
    return json_answer(record_json(health));
}

HttpResponse endpoints_answer() {
    EndpointList list;
    for (const RouteRow& row : routes) {
        EndpointInfo info{std::string(row.path), "GET", std::string(row.description), std::nullopt};
        if (row.route == Route::Trades) {
            info.query_params.emplace(trades_query_keys.begin(), trades_query_keys.end());
        }
        list.endpoints.push_back(std::move(info));
    }
    return json_answer(envelope(unix_seconds_now(), [&](JsonCompactWriter& w) { json::write_json_value(w, list); }));
}

// A data route whose request has been read: what it copies under the lock.
struct DataRequest {
    Route route;
    TradesQuery query;
    std::int32_t trade_id = 0;
};

using Payload = std::variant<DashboardResult, TradesResponse, TradeDetailResponse, PerformanceMetrics,
                             std::vector<EquityPoint>, std::vector<DrawdownPoint>, std::vector<MonthlyReturn>>;

// Runs under the lock: the copy the answer is written from; nullopt for 404.
[[nodiscard]] std::optional<Payload> pick_payload(const DataRequest& request, const DashboardResult& result) {
    switch (request.route) {
        case Route::DashboardData:
            return clone_dashboard_result(result);
        case Route::Trades:
            return select_trades(result.extended_trades, request.query);
        case Route::TradeById:
            for (const ExtendedTradeInfo& trade : result.extended_trades) {
                if (trade.trade_id == request.trade_id) return TradeDetailResponse{clone_extended_trade_info(trade)};
            }
            return std::nullopt;
        case Route::PerformanceMetrics:
            return result.performance_metrics;
        case Route::EquityCurve:
            return result.equity_curve;
        case Route::DrawdownCurve:
            return result.drawdown_curve;
        case Route::MonthlyReturns:
            return result.monthly_returns;
        default:
            return std::nullopt;
    }
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// For compilers without deduction for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The envelope's data: records in their compact form, the metrics and the point
// lists in their value form.
void write_payload(const Payload& payload, JsonCompactWriter& w) {
    std::visit(Overloaded{
                   [&](const DashboardResult& v) { write_json_compact(v, w); },
                   [&](const PerformanceMetrics& v) { write_value_form(v, w); },
                   [&](const std::vector<EquityPoint>& v) { write_value_form(std::span<const EquityPoint>(v), w); },
                   [&](const std::vector<DrawdownPoint>& v) {
                       write_value_form(std::span<const DrawdownPoint>(v), w);
                   },
                   [&](const std::vector<MonthlyReturn>& v) {
                       write_value_form(std::span<const MonthlyReturn>(v), w);
                   },
                   [&](const auto& v) { json::write_json_value(w, v); },
               },
               payload);
}

// A GET to a data route, read: the request for the dashboard, or its 400 answer
// when a parameter is malformed; monostate for the routes that need no dashboard.
std::variant<std::monostate, HttpResponse, DataRequest> read_data_request(const Matched& matched,
                                                                          std::string_view query) {
    switch (matched.route) {
        case Route::Health:
        case Route::Endpoints:
            return std::monostate{};
        case Route::Trades: {
            auto read = read_trades_query(query);
            if (!read) {
                std::string body = "Failed to deserialize query string: ";
                body += read.error();
                return text_answer(http::status::bad_request, std::move(body));
            }
            return DataRequest{.route = Route::Trades, .query = std::move(*read), .trade_id = 0};
        }
        case Route::TradeById: {
            const auto id = read_trade_id(matched.segment);
            if (!id) return text_answer(http::status::bad_request, id.error());
            return DataRequest{.route = Route::TradeById, .query = {}, .trade_id = *id};
        }
        default:
            return DataRequest{.route = matched.route, .query = {}, .trade_id = 0};
    }
}

std::string_view route_path(Route route) {
    for (const RouteRow& row : routes) {
        if (row.route == route) return row.path;
    }
    return {};
}

template <class Int>
void append_filter(std::string& key, char name, const std::optional<Int>& value) {
    key += name;
    key += value ? std::to_string(*value) : std::string("-");
    key += ';';
}

// The route and everything the answer is made of: the side by its length and
// bytes, so that no two different requests share a key.
std::string cache_key(const DataRequest& data) {
    std::string key(route_path(data.route));
    key += '?';
    if (data.route == Route::Trades) {
        const TradesQuery& query = data.query;
        key += 's';
        if (query.side) {
            key += std::to_string(query.side->size());
            key += ':';
            key += *query.side;
        } else {
            key += '-';
        }
        key += ';';
        append_filter(key, 'l', query.limit);
        append_filter(key, 'o', query.offset);
        append_filter(key, 't', query.trade_id);
    } else if (data.route == Route::TradeById) {
        key += std::to_string(data.trade_id);
    }
    return key;
}

// An answer of this size or more is written from a copy of the records (the payload)
// in many small blocks, which its freeing leaves in this thread's pool of the C
// allocator: worth handing back to the system. The answer's own buffers are mapped
// and go back by themselves.
constexpr std::size_t release_after = 1024 * 1024;

using DashboardAccess = AsyncMutex<std::optional<DashboardResult>>::Access;

// Copies what the answer needs under the lock, lets the lock go, writes the
// answer and compresses it; its body is counted by `memory` while it lives;
// nullopt when `stop` was set on the way.
std::optional<HttpResponse> build_answer(DashboardAccess access, const DataRequest& data, ContentCoding coding,
                                         AnswerMemory& memory, const std::atomic<bool>& stop) {
    std::optional<Payload> payload;
    std::int64_t timestamp = 0;
    if (!stop && (*access).has_value()) {
        payload = pick_payload(data, **access);
        timestamp = unix_seconds_now();
    }
    { const DashboardAccess unlocked = std::move(access); }
    if (stop) return std::nullopt;
    if (!payload) return empty_answer(http::status::not_found);
    MappedBuffer body = envelope(timestamp, [&](JsonCompactWriter& w) { write_payload(*payload, w); });
    payload.reset();
    const std::size_t written = body.size();
    if (stop) return std::nullopt;
    HttpResponse response = json_answer({});
    if (coding != ContentCoding::Identity && worth_compressing(response[http::field::content_type], written)) {
        auto encoded = encode_body(coding, body, &stop);
        if (stop) return std::nullopt;
        if (encoded) {
            body = std::move(*encoded);
            response.set(http::field::content_encoding, coding_name(coding));
        }
    }
    body.shrink_to_fit();
    response.body() = memory.keep(std::move(body));
    if (written >= release_after) release_free_memory();
    return response;
}

// A data route's answer, built on the blocking pool when there is one.
asio::awaitable<std::optional<HttpResponse>> make_answer(const DashboardServerState& state, DataRequest data,
                                                         ContentCoding coding,
                                                         const std::optional<asio::any_io_executor>& blocking,
                                                         std::shared_ptr<BuildGate> builds,
                                                         std::shared_ptr<AnswerMemory> memory) {
    auto locking = state.dashboard->lock();
    DashboardAccess access = co_await std::move(locking);
    if (!blocking) co_return build_answer(std::move(access), data, coding, *memory, builds->abandoned());
    auto building = on_blocking(*blocking, [access = std::move(access), data = std::move(data), coding,
                                            builds = std::move(builds), memory = std::move(memory)]() mutable {
        return build_answer(std::move(access), data, coding, *memory, builds->abandoned());
    });
    co_return co_await std::move(building);
}

// Whether an answer is built for this client (none: a request made here). Never for
// one gone. One that ended its sending side looks the same as one that closed its
// socket and left; it is built when a build slot was free, and not after waiting for
// one, when builds are what the server is short of.
bool worth_building(const Peer* peer, bool queued) {
    if (peer == nullptr) return true;
    switch (peer->presence()) {
        case Presence::Here:
            return true;
        case Presence::Finished:
            return !queued;
        case Presence::Gone:
            return false;
    }
    return false;
}

HttpResponse method_not_allowed_answer() {
    HttpResponse response{http::status::method_not_allowed, 11};
    response.set(http::field::allow, "GET, HEAD");
    return response;
}

}  // namespace

DashboardServerState make_server_state() {
    return {AsyncMutex<std::optional<DashboardResult>>::create(), std::chrono::steady_clock::now()};
}

std::expected<TradesQuery, std::string> read_trades_query(std::string_view query) {
    TradesQuery read;
    std::array<bool, trades_query_keys.size()> seen{};
    for (FormField& field : form_fields(query)) {
        const auto key = std::ranges::find(trades_query_keys, field.key);
        if (key == trades_query_keys.end()) continue;
        const auto index = static_cast<std::size_t>(key - trades_query_keys.begin());
        if (seen[index]) return std::unexpected("duplicate field `" + field.key + "`");
        seen[index] = true;
        std::expected<void, IntError> stored;
        auto store = [&](auto& slot) {
            using Int = typename std::remove_cvref_t<decltype(slot)>::value_type;
            const auto value = parse_decimal<Int>(field.value);
            if (!value) {
                stored = std::unexpected(value.error());
            } else {
                slot = *value;
            }
        };
        switch (index) {
            case 0:
                read.side = std::move(field.value);
                break;
            case 1:
                store(read.limit);
                break;
            case 2:
                store(read.offset);
                break;
            default:
                store(read.trade_id);
                break;
        }
        if (!stored) return std::unexpected(std::string(int_error_text(stored.error())));
    }
    return read;
}

std::expected<std::int32_t, std::string> read_trade_id(std::string_view segment) {
    const std::string text = lossy_utf8(percent_decode(segment));
    const auto id = parse_decimal<std::int32_t>(text);
    if (!id) return std::unexpected("Invalid URL: Cannot parse `" + text + "` to a `i32`");
    return *id;
}

TradesResponse select_trades(std::span<const ExtendedTradeInfo> trades, const TradesQuery& query) {
    const std::optional<std::string> side = query.side ? std::optional(unicode_lower(*query.side)) : std::nullopt;
    std::vector<const ExtendedTradeInfo*> kept;
    for (const ExtendedTradeInfo& trade : trades) {
        if (side && unicode_lower(trade.side) != *side) continue;
        if (query.trade_id && trade.trade_id != *query.trade_id) continue;
        kept.push_back(&trade);
    }
    TradesResponse response;
    Pagination& page = response.pagination;
    page.total = kept.size();
    page.offset = query.offset.value_or(0);
    page.limit = query.limit.value_or(page.total);
    const std::uint64_t reach = page.limit > std::numeric_limits<std::uint64_t>::max() - page.offset
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : page.offset + page.limit;
    const std::uint64_t end = std::min(page.total, reach);
    for (std::uint64_t i = page.offset; i < end; ++i) {
        ExtendedTradeInfo trade = clone_extended_trade_info(*kept[i]);
        if (!query.trade_id) trade.intrabar_data.reset();
        response.trades.push_back(std::move(trade));
    }
    page.count = response.trades.size();
    response.filters = query;
    return response;
}

bool ApiRouter::matches(std::string_view path) const { return match_route(path).has_value(); }

void ApiRouter::add_cors(const HttpRequest& request, HttpResponse& response) const {
    response.set(http::field::vary, "origin, accept-encoding");
    const auto origin = request.find(http::field::origin);
    if (origin == request.end() || !hosts_.origin_allowed(origin->value())) return;
    response.set(http::field::access_control_allow_origin, origin->value());
    if (request.method() == http::verb::options) {
        response.set(http::field::access_control_allow_methods, "*");
        response.set(http::field::access_control_allow_headers, "*");
    }
}

std::optional<std::string> answer_cache_key(std::string_view target) {
    const RequestTarget parts = split_target(target);
    const auto matched = match_route(parts.path);
    if (!matched) return std::nullopt;
    const auto read = read_data_request(*matched, parts.query);
    const auto* data = std::get_if<DataRequest>(&read);
    if (data == nullptr) return std::nullopt;
    return cache_key(*data);
}

asio::awaitable<HttpResponse> ApiRouter::handle(const HttpRequest& request, const Peer* peer) const {
    const RequestTarget target = split_target(request.target());
    const auto matched = match_route(target.path);
    const ContentCoding coding = choose_coding(request[http::field::accept_encoding]);
    // Answers made here are small (a 400 text holds at most the target) and are compressed
    // in place; the data routes' answers are compressed where they are built.
    HttpResponse response;
    if (!matched) {
        response = empty_answer(http::status::not_found);
    } else if (request.method() == http::verb::options) {
        response = empty_answer(http::status::ok);  // the preflight; add_cors adds what an allowed origin gets
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response = method_not_allowed_answer();  // HEAD is answered as GET; the session sends no body
    } else if (matched->route == Route::Health) {
        response = health_answer(state_);
        compress_response(coding, response);
    } else if (auto read = read_data_request(*matched, target.query); !std::holds_alternative<DataRequest>(read)) {
        auto* answer = std::get_if<HttpResponse>(&read);
        response = answer != nullptr ? std::move(*answer) : endpoints_answer();
        compress_response(coding, response);
    } else {
        // Everything else answers the same within one second: built once, compressed once,
        // a fixed number at a time. Waiting for an earlier request's build of the same
        // answer, or for its turn at the gate, the request waits its turn apart from its
        // connection; the work holds its own copy of what it answers.
        auto answer = [this, data = std::get<DataRequest>(read),
                       coding](const Peer* peer) -> asio::awaitable<std::optional<HttpResponse>> {
            auto build = [this, &data, coding, peer]() -> asio::awaitable<std::optional<HttpResponse>> {
                if (!worth_building(peer, false)) co_return std::nullopt;
                std::optional<BuildGate::Permit> permit = builds_->try_enter();
                bool queued = false;
                if (!permit) {
                    auto entering = builds_->enter();
                    permit.emplace(co_await std::move(entering));
                    if (!permit->held()) co_return std::nullopt;  // the gate was abandoned
                    queued = true;
                }
                // Past the budget of answers not yet delivered, wait for some to be.
                if (memory_->held() >= memory_->budget()) {
                    auto making_room = memory_->room(builds_->abandoned());
                    if (!co_await std::move(making_room)) co_return std::nullopt;
                    queued = true;
                }
                if (queued && !worth_building(peer, true)) co_return std::nullopt;
                if (peer != nullptr && !peer->working()) co_return std::nullopt;
                if (builds_->abandoned()) co_return std::nullopt;
                auto making = make_answer(state_, data, coding, blocking_, builds_, memory_);
                co_return co_await std::move(making);
            };
            auto answering = cache_->answer(cache_key(data), coding, unix_seconds_now(), build);
            co_return co_await std::move(answering);
        };
        std::optional<HttpResponse> answered;
        if (peer != nullptr) {
            auto waiting = peer->wait_turn([answer](const Peer& apart) { return answer(&apart); });
            answered = co_await std::move(waiting);
        } else {
            answered = co_await answer(nullptr);
        }
        // Not built: its client left, or the server is stopping.
        response = answered ? std::move(*answered) : unavailable_answer();
    }
    add_cors(request, response);
    co_return response;
}

ApiRouter build_api_router(DashboardServerState state, AllowedHosts hosts,
                           std::optional<asio::any_io_executor> blocking, std::shared_ptr<BuildGate> builds,
                           std::shared_ptr<AnswerMemory> memory) {
    return ApiRouter(std::move(state), std::move(hosts), std::move(blocking), std::move(builds), std::move(memory));
}

}  // namespace vyr::dashboard

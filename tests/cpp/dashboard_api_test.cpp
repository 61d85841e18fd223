/*
 * Checks the dashboard's HTTP API from the outside: how query strings and trade-id segments are
 * read, how trades are filtered and paged, which routes match and what they answer, and the CORS,
 * compression, answer-cache and build-gate layers around them. Most cases follow one path: a
 * DashboardResult is moved into a fresh server state through its async lock, a router is built
 * over that state, and handle() is run to completion by run_awaitable. Bodies are compared with
 * their trailing timestamp cut off against text built from the same records by the JSON writers.
 * The cache and gate cases drive their own io_context or thread pool, so they can stop a request
 * at a chosen point and see what it does next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json_writer.hpp"
#include "dashboard/api.hpp"
#include "dashboard/dashboard_json.hpp"
#include "http_test_support.hpp"
#include "zlib_decode.hpp"

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vyr::http;
using testing::make_request;
using testing::run_awaitable;
using testing::without_timestamp;

// The largest limit and offset a query may carry; the paging cases use it to show that offset plus
// limit past the end gives an empty page and no wrapped sum.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// 25 trades; ids 1..25; the 12 at even positions below 24 are "long", the rest
// "short" except the last, "SHORT". Every trade has a two-point path but trade 5.
DashboardResult sample_dashboard() {
    // Trade ids follow the position plus one: the expected pages take position 2 as trade 3 and
    // position 20 as trade 21. That gives 12 "long" trades (ids 1, 3, …, 23) and 13 short ones
    // (ids 2, 4, …, 24 plus 25).
    DashboardResult result;
    for (int i = 0; i < 25; ++i) {
        // The single upper-case "SHORT" shows that the side filter ignores case: "side=Short"
        // counts it among 13 matches.
        ExtendedTradeInfo trade = testing::hourly_trade(i, i == 24 ? "SHORT" : (i % 2 == 0 ? "long" : "short"));
        trade.entry_price = 100.0 + i;
        trade.exit_price = 101.0 + i;
        // The profits run from -10.5 to 13.5 in steps of 1, so both signs appear and none is zero.
        trade.profit = i - 10.5;
        // Position 4 (trade 5) gets no path, so the cases can tell a path dropped by the route
        // from a path that was never there.
        if (i != 4) {
            trade.intrabar_data = std::vector<IntrabarPoint>{{trade.open_time, 100.5 + i, 0.5, 0.5, 0.5},
                                                             {trade.open_time + 60, 100.75 + i, 0.75, 0.75, 0.75}};
        }
        // Pushed as a copy, because the trade's path is moved nowhere and the loop variable is
        // rebuilt on each pass.
        result.extended_trades.push_back(trade);
    }
    result.performance_metrics.total_return = 12.5;
    // A NaN Sharpe ratio, which every route that shows the metrics must write as null.
    result.performance_metrics.sharpe_ratio = std::numeric_limits<double>::quiet_NaN();
    result.equity_curve = {{1'700'000'000, 100000.0, 0.0, 0.0}, {1'700'086'400, 100500.0, 0.005, 0.5}};
    result.drawdown_curve = {{1'700'000'000, 0.0, 0.0, 100000.0, 100000.0},
                             {1'700'086'400, -10.0, -0.01, 100500.0, 100490.0}};
    // One month, 2023-11, with a return of 0.5 over all 25 trades.
    result.monthly_returns = {{2023, 11, 0.5, 25}};
    return result;
}

// A record's compact JSON text in field order, the form the whole-dashboard and trade routes are
// expected to embed unchanged.
template <class R>
std::string compact(const R& record) {
    std::string out;
    json::JsonCompactWriter w(out);
    write_json_compact(record, w);
    return out;
}

// The metrics in value form; the metrics route is expected to send exactly this text, with keys in
// sorted order.
std::string value_form_text(const PerformanceMetrics& metrics) {
    std::string out;
    json::JsonCompactWriter w(out);
    write_value_form(metrics, w);
    return out;
}

// Moves `result` into the dashboard slot while the lock is held, so the caller's record is left
// moved-from; callers that still need the data pass a copy.
asio::awaitable<void> store(const DashboardServerState& state, DashboardResult& result) {
    auto access = co_await state.dashboard->lock();
    *access = std::move(result);
}

// A router over a state that holds `result` (or nothing).
ApiRouter router_with(std::optional<DashboardResult> result) {
    // The data is stored before the router is built, and before any request is made through it.
    DashboardServerState state = make_server_state();
    if (result) run_awaitable(store(state, *result));
    return build_api_router(state);
}

// Sends one request through the whole handler chain and waits for it; an Origin header is set only
// when one is given, so an empty origin means no header at all.
HttpResponse ask(const ApiRouter& router, std::string_view target, http::verb method = http::verb::get,
                 std::string_view accept_encoding = {}, std::string_view origin = {}) {
    // accept_encoding empty means the client accepts no coding, so the answer comes back
    // uncompressed.
    HttpRequest request = make_request(target, method, accept_encoding);
    if (!origin.empty()) request.set(http::field::origin, origin);
    return run_awaitable(router.handle(request));
}

// The Vary value every answer carries, including 404s, refusals and answers without CORS headers,
// because the answer depends on both headers.
constexpr std::string_view vary = "origin, accept-encoding";

// The envelope without its closing brace: without_timestamp cuts the trailing timestamp field and
// that brace, so a trimmed body ends with the source field.
std::string envelope_prefix(std::string_view data) {
    return "{\"status\":\"success\",\"data\":" + std::string(data) + ",\"message\":null,\"source\":\"duzar-dashboard\"";
}

// In zlib's window-bits convention, 15 + 16 asks for a 32 KiB window with a gzip wrapper, which is
// how the compression layer is expected to frame its output.
std::string gunzip(std::string_view compressed) { return inflate_with(compressed, 15 + 16); }

// ---- query and path parameters

struct QueryCase {
    // The raw query text as it follows '?', still percent-encoded.
    std::string_view query;
    // The side after decoding; an empty string is a side given empty, not an absent one.
    std::optional<std::string> side;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    // Signed 32-bit, so a negative trade id reads, unlike a negative limit or offset.
    std::optional<std::int32_t> trade_id;
    std::string_view error;  // empty when the query reads
};

TEST(DashboardApiQuery, ReadsFormFieldsAndRefusesMalformedValues) {
    // Fields are read left to right and the first fault is reported. So "limit=1&limit=x" is a
    // duplicate, while "limit=x&limit=1" fails on the digit before the second limit is seen. '+'
    // and %20 decode to spaces, empty pieces such as "&&" are skipped, unknown names like "sort"
    // are ignored, and a name with no '=' reads as an empty value. A value is also checked for
    // overflow before a trailing letter, which is why "99999999999999999999x" reports "too large".
    const QueryCase cases[] = {
        {"", {}, {}, {}, {}, ""},
        {"side=long&limit=10&offset=0", "long", 10, 0, {}, ""},
        {"side=", "", {}, {}, {}, ""},
        {"side=a+b%20c", "a b c", {}, {}, {}, ""},
        {"sort=asc&limit=3&&", {}, 3, {}, {}, ""},
        {"offset=%31%32&trade_id=-7", {}, {}, 12, -7, ""},
        {"limit=18446744073709551615", {}, u64_max, {}, {}, ""},
        {"trade_id=-2147483648", {}, {}, {}, std::numeric_limits<std::int32_t>::min(), ""},
        {"limit=abc", {}, {}, {}, {}, "invalid digit found in string"},
        {"limit=-1", {}, {}, {}, {}, "invalid digit found in string"},
        {"offset=+1", {}, {}, {}, {}, "invalid digit found in string"},
        {"trade_id=-", {}, {}, {}, {}, "invalid digit found in string"},
        {"limit=", {}, {}, {}, {}, "cannot parse integer from empty string"},
        {"trade_id", {}, {}, {}, {}, "cannot parse integer from empty string"},
        {"limit=18446744073709551616", {}, {}, {}, {}, "number too large to fit in target type"},
        {"trade_id=2147483648", {}, {}, {}, {}, "number too large to fit in target type"},
        {"trade_id=-2147483649", {}, {}, {}, {}, "number too small to fit in target type"},
        {"limit=99999999999999999999x", {}, {}, {}, {}, "number too large to fit in target type"},
        {"side=a&side=b", {}, {}, {}, {}, "duplicate field `side`"},
        {"limit=1&limit=x", {}, {}, {}, {}, "duplicate field `limit`"},
        {"limit=x&limit=1", {}, {}, {}, {}, "invalid digit found in string"},
    };
    // SCOPED_TRACE prints the query with any failing expectation, because the messages alone do
    // not say which case broke.
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(std::string(c.query));
        const auto read = read_trades_query(c.query);
        // An error case must fail with exactly the expected message; `continue` skips the value
        // checks, which have no meaning there.
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        // Streaming the error puts the parser's reason into the log when a query that should read
        // is refused.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->side, c.side);
        EXPECT_EQ(read->limit, c.limit);
        EXPECT_EQ(read->offset, c.offset);
        EXPECT_EQ(read->trade_id, c.trade_id);
    }
}

TEST(DashboardApiQuery, ReadsTradeIdSegment) {
    // Like the query fields, the segment is percent-decoded before it is parsed ("%37" reads as
    // 7), and a refusal quotes the decoded text ("a b"), not the raw segment. 2147483648 is one
    // past the i32 maximum.
    EXPECT_EQ(read_trade_id("7"), 7);
    EXPECT_EQ(read_trade_id("-1"), -1);
    EXPECT_EQ(read_trade_id("%37"), 7);
    EXPECT_EQ(read_trade_id("abc").error(), "Invalid URL: Cannot parse `abc` to a `i32`");
    EXPECT_EQ(read_trade_id("2147483648").error(), "Invalid URL: Cannot parse `2147483648` to a `i32`");
    EXPECT_EQ(read_trade_id("a%20b").error(), "Invalid URL: Cannot parse `a b` to a `i32`");
}

// ---- selection and paging

std::vector<std::int32_t> ids_from(std::int32_t first, std::int32_t last) {
    // Both ends are included: ids_from(1, 25) gives all 25 ids.
    std::vector<std::int32_t> ids;
    for (std::int32_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

struct SelectCase {
    std::string_view query;
    std::vector<std::int32_t> ids;
    // The expected pagination, in the order total, offset, limit, count.
    Pagination pagination;
};

TEST(DashboardApiTrades, FiltersAndPages) {
    const DashboardResult result = sample_dashboard();
    // total counts the trades the filters keep, before paging. offset is echoed as asked, limit as
    // asked or as the total when none is given, and count is the size of the page. Worked example:
    // "side=long&offset=10&limit=5" keeps 12 longs (ids 1, 3, …, 23), skips 10 and returns 21 and
    // 23, so count is 2. An empty side matches nothing, and a trade_id of a long trade combined
    // with side=short gives an empty page.
    const SelectCase cases[] = {
        {"", ids_from(1, 25), {25, 0, 25, 25}},
        {"side=long&offset=10&limit=5", {21, 23}, {12, 10, 5, 2}},
        {"side=LONG&limit=2", {1, 3}, {12, 0, 2, 2}},
        {"side=Short&offset=11", {24, 25}, {13, 11, 13, 2}},
        {"side=", {}, {0, 0, 0, 0}},
        {"offset=30", {}, {25, 30, 25, 0}},
        {"limit=0", {}, {25, 0, 0, 0}},
        {"offset=24&limit=18446744073709551615", {25}, {25, 24, u64_max, 1}},
        {"offset=18446744073709551615&limit=18446744073709551615", {}, {25, u64_max, u64_max, 0}},
        {"trade_id=3", {3}, {1, 0, 1, 1}},
        {"trade_id=3&side=short", {}, {0, 0, 0, 0}},
        {"trade_id=0", {}, {0, 0, 0, 0}},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(std::string(c.query));
        const auto query = read_trades_query(c.query);
        ASSERT_TRUE(query.has_value());
        // select_trades works on the stored vector and returns copies, so the sample stays whole
        // for the later cases.
        const TradesResponse page = select_trades(result.extended_trades, *query);
        std::vector<std::int32_t> ids;
        for (const ExtendedTradeInfo& trade : page.trades) ids.push_back(trade.trade_id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(page.pagination.total, c.pagination.total);
        EXPECT_EQ(page.pagination.offset, c.pagination.offset);
        EXPECT_EQ(page.pagination.limit, c.pagination.limit);
        EXPECT_EQ(page.pagination.count, c.pagination.count);
        // The filters echo the side as sent, in its own case, not the side as matched.
        EXPECT_EQ(page.filters.side, query->side);
        // List pages drop every trade's path; only a trade_id query keeps them, and trade 5 has
        // none to keep in either case.
        for (const ExtendedTradeInfo& trade : page.trades) {
            const bool kept = query->trade_id.has_value();
            EXPECT_EQ(trade.intrabar_data.has_value(), kept && trade.trade_id != 5);
        }
    }
}

TEST(DashboardApiTrades, TradeIdKeepsThePathAsStored) {
    const DashboardResult result = sample_dashboard();
    // trade_id selects exactly one trade and keeps its two-point path as stored.
    const TradesResponse with_path = select_trades(result.extended_trades, *read_trades_query("trade_id=3"));
    ASSERT_EQ(with_path.trades.size(), 1u);
    ASSERT_TRUE(with_path.trades[0].intrabar_data.has_value());
    EXPECT_EQ(with_path.trades[0].intrabar_data->size(), 2u);
    // A trade stored without a path stays without one, rather than gaining an empty path.
    const TradesResponse without_path = select_trades(result.extended_trades, *read_trades_query("trade_id=5"));
    ASSERT_EQ(without_path.trades.size(), 1u);
    EXPECT_FALSE(without_path.trades[0].intrabar_data.has_value());
}

// ---- routes

TEST(DashboardApiRoutes, MatchesTheNineRoutesOnly) {
    // Matching is decided by the path alone, so a router over no data serves here.
    const ApiRouter router = router_with(std::nullopt);
    // "/api/trades/abc" matches: the segment is parsed only after routing and is refused later
    // with a 400, not a 404. Matching is exact and case-sensitive, with no trailing slash and no
    // extra segment.
    for (const std::string_view path : {"/api/health", "/api/endpoints", "/api/dashboard-data", "/api/trades",
                                        "/api/trades/7", "/api/trades/abc", "/api/performance-metrics",
                                        "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"}) {
        EXPECT_TRUE(router.matches(path)) << path;
    }
    for (const std::string_view path : {"/api/trades/", "/api/health/", "/api/status", "/api/trades/1/x", "/api",
                                        "/", "/trades", "/api/Health"}) {
        EXPECT_FALSE(router.matches(path)) << path;
    }
}

TEST(DashboardApiRoutes, LockingRoutesAnswer404WithoutData) {
    // With no stored dashboard, each data route answers a 404 with no body and no content type,
    // yet still with Vary.
    const ApiRouter router = router_with(std::nullopt);
    for (const std::string_view target : {"/api/dashboard-data", "/api/trades", "/api/trades/1",
                                          "/api/performance-metrics", "/api/equity-curve", "/api/drawdown-curve",
                                          "/api/monthly-returns"}) {
        SCOPED_TRACE(std::string(target));
        const HttpResponse response = ask(router, target);
        EXPECT_EQ(response.result(), http::status::not_found);
        EXPECT_TRUE(response.body().empty());
        EXPECT_EQ(response.count(http::field::content_type), 0u);
        EXPECT_EQ(response[http::field::vary], vary);
    }
    // Health and the endpoint list do not read the dashboard, so they answer without it.
    EXPECT_EQ(ask(router, "/api/health").result(), http::status::ok);
    EXPECT_EQ(ask(router, "/api/endpoints").result(), http::status::ok);
}

TEST(DashboardApiRoutes, HealthAnswersItsOwnObject) {
    const ApiRouter router = router_with(std::nullopt);
    // Whole seconds taken on both sides of the call bound the timestamp the health answer may
    // carry.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const HttpResponse response = ask(router, "/api/health");
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_EQ(response[http::field::content_type], "application/json");
    const std::string& body = response.body();
    // The health answer is its own object and not the success envelope: status, message and
    // version come first and the timestamp is last.
    EXPECT_EQ(without_timestamp(body),
              "{\"status\":\"healthy\",\"message\":\"VYR Trading Dashboard Duzar Server is running\","
              "\"version\":\"2.0.0\"");
    // 12 is the length of "\"timestamp\":", so `at` points at the first digit; stoll stops at the
    // first character that is not a digit.
    const std::size_t at = body.find("\"timestamp\":") + 12;
    const long long timestamp = std::stoll(body.substr(at));
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
    // Uptime must be present, but its value depends on the server's start and is not checked.
    EXPECT_NE(body.find(",\"uptime_seconds\":"), std::string::npos);
    EXPECT_EQ(body.back(), '}');
}

TEST(DashboardApiRoutes, EndpointListInRegistrationOrder) {
    const HttpResponse response = ask(router_with(std::nullopt), "/api/endpoints");
    const std::string body = without_timestamp(response.body());
    // The listing is wrapped in the same success envelope as the data routes.
    ASSERT_TRUE(body.starts_with("{\"status\":\"success\",\"data\":{\"endpoints\":[")) << body;
    EXPECT_TRUE(body.ends_with("]},\"message\":null,\"source\":\"duzar-dashboard\""));
    // A route without query parameters lists null; the trades route lists its four parameters in
    // the order the query reader knows them.
    EXPECT_NE(body.find("{\"path\":\"/api/health\",\"method\":\"GET\",\"description\":\"Health check сервера с "
                        "uptime\",\"query_params\":null}"),
              std::string::npos);
    EXPECT_NE(body.find("{\"path\":\"/api/trades\",\"method\":\"GET\",\"description\":\"Данные о торгах с "
                        "фильтрацией и пагинацией\",\"query_params\":[\"side\",\"limit\",\"offset\",\"trade_id\"]}"),
              std::string::npos);
    std::vector<std::size_t> positions;
    // Each path is searched with its closing quote, so "/api/trades" cannot match inside
    // "/api/trades/:trade_id". A missing path gives npos, which also fails the order check below.
    for (const std::string_view path :
         {"/api/health\"", "/api/endpoints\"", "/api/dashboard-data\"", "/api/trades\"", "/api/trades/:trade_id\"",
          "/api/performance-metrics\"", "/api/equity-curve\"", "/api/drawdown-curve\"", "/api/monthly-returns\""}) {
        positions.push_back(body.find("\"path\":\"" + std::string(path)));
        EXPECT_NE(positions.back(), std::string::npos) << path;
    }
    // Registration order is the order of first appearance in the body.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

TEST(DashboardApiRoutes, TradesPageInTheEnvelope) {
    const DashboardResult result = sample_dashboard();
    const HttpResponse response = ask(router_with(result), "/api/trades?side=long&offset=10&limit=5");
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    // Positions 20 and 22 are the 11th and 12th long trades (ids 21 and 23). Their paths are
    // cleared because a list page drops paths.
    ExtendedTradeInfo eleventh = result.extended_trades[20];
    ExtendedTradeInfo twelfth = result.extended_trades[22];
    eleventh.intrabar_data.reset();
    twelfth.intrabar_data.reset();
    // The filters echo limit and offset as given and trade_id as null, and the pagination's total
    // counts all 12 longs.
    const std::string data = "{\"trades\":[" + compact(eleventh) + "," + compact(twelfth) +
                             "],\"pagination\":{\"total\":12,\"offset\":10,\"limit\":5,\"count\":2},"
                             "\"filters\":{\"side\":\"long\",\"limit\":5,\"offset\":10,\"trade_id\":null}}";
    EXPECT_EQ(without_timestamp(response.body()), envelope_prefix(data));
}

TEST(DashboardApiRoutes, WholeListWithoutQueryHasNullFiltersAndNoPaths) {
    const HttpResponse response = ask(router_with(sample_dashboard()), "/api/trades");
    const std::string& body = response.body();
    // With no query, all filters are null and the limit shown is the total, 25.
    EXPECT_NE(body.find("\"pagination\":{\"total\":25,\"offset\":0,\"limit\":25,\"count\":25},"
                        "\"filters\":{\"side\":null,\"limit\":null,\"offset\":null,\"trade_id\":null}"),
              std::string::npos);
    // No trade in a plain list carries a path array.
    EXPECT_EQ(body.find("\"intrabar_data\":["), std::string::npos);
}

TEST(DashboardApiRoutes, OneTradeWithItsPath) {
    const DashboardResult result = sample_dashboard();
    const HttpResponse response = ask(router_with(result), "/api/trades/3");
    // The single-trade route embeds the stored trade whole, its path included, under "trade".
    EXPECT_EQ(without_timestamp(response.body()),
              envelope_prefix("{\"trade\":" + compact(result.extended_trades[2]) + "}"));
    EXPECT_NE(response.body().str().find("\"intrabar_data\":[{"), std::string::npos);
}

struct RefusalCase {
    std::string_view target;
    http::status status;
    std::string_view body;
};

TEST(DashboardApiRoutes, RefusalsAnd404s) {
    const ApiRouter router = router_with(sample_dashboard());
    // Malformed queries and segments answer 400 with the reason as plain text. 99999999999 does
    // not fit an i32 and is refused as a malformed URL, while 0, -1 and 26 fit but name no trade
    // and get an empty 404.
    const RefusalCase cases[] = {
        {"/api/trades?limit=abc", http::status::bad_request,
         "Failed to deserialize query string: invalid digit found in string"},
        {"/api/trades?limit=-1", http::status::bad_request,
         "Failed to deserialize query string: invalid digit found in string"},
        {"/api/trades?side=a&side=b", http::status::bad_request,
         "Failed to deserialize query string: duplicate field `side`"},
        {"/api/trades/abc", http::status::bad_request, "Invalid URL: Cannot parse `abc` to a `i32`"},
        {"/api/trades/99999999999", http::status::bad_request,
         "Invalid URL: Cannot parse `99999999999` to a `i32`"},
        {"/api/trades/0", http::status::not_found, ""},
        {"/api/trades/-1", http::status::not_found, ""},
        {"/api/trades/26", http::status::not_found, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        const HttpResponse response = ask(router, c.target);
        EXPECT_EQ(response.result(), c.status);
        EXPECT_EQ(response.body(), c.body);
        // Beast gives an empty string for a header that is absent, so a 404 is checked to have no
        // content type at all.
        EXPECT_EQ(response[http::field::content_type], c.body.empty() ? "" : "text/plain; charset=utf-8");
        EXPECT_EQ(response[http::field::vary], vary);
    }
}

TEST(DashboardApiRoutes, ValueFormsSortKeysWhileTheWholeDashboardKeepsFieldOrder) {
    const DashboardResult result = sample_dashboard();
    const ApiRouter router = router_with(result);
    // The metrics route sends the value form, sorted keys first with "annual_return", while the
    // same metrics inside the whole dashboard keep field order, starting with "total_return". NaN
    // is null in both.
    const std::string metrics = ask(router, "/api/performance-metrics").body();
    EXPECT_EQ(without_timestamp(metrics), envelope_prefix(value_form_text(result.performance_metrics)));
    EXPECT_TRUE(metrics.starts_with("{\"status\":\"success\",\"data\":{\"annual_return\":"));
    EXPECT_NE(metrics.find("\"sharpe_ratio\":null"), std::string::npos);

    const std::string whole = ask(router, "/api/dashboard-data").body();
    EXPECT_NE(whole.find("\"performance_metrics\":{\"total_return\":12.5,"), std::string::npos);
    EXPECT_NE(whole.find("\"sharpe_ratio\":null"), std::string::npos);
    EXPECT_EQ(without_timestamp(whole), envelope_prefix(compact(result)));

    // The curve and monthly routes are value forms too: their keys come out in alphabetical order
    // (cumulative_returns, equity, returns, timestamp; month, return_pct, trades_count, year).
    EXPECT_TRUE(ask(router, "/api/equity-curve").body().str().starts_with(
        "{\"status\":\"success\",\"data\":[{\"cumulative_returns\":0.0,\"equity\":100000.0,\"returns\":0.0,"
        "\"timestamp\":1700000000},"));
    EXPECT_TRUE(ask(router, "/api/drawdown-curve").body().str().starts_with(
        "{\"status\":\"success\",\"data\":[{\"current_equity\":100000.0,\"drawdown\":0.0,"));
    EXPECT_EQ(without_timestamp(ask(router, "/api/monthly-returns").body()),
              envelope_prefix("[{\"month\":11,\"return_pct\":0.5,\"trades_count\":25,\"year\":2023}]"));
}

TEST(DashboardApiLayers, OtherMethodsAndThePreflight) {
    const ApiRouter router = router_with(sample_dashboard());
    // A method the routes do not take answers 405 with no body.
    const HttpResponse post = ask(router, "/api/health", http::verb::post);
    EXPECT_EQ(post.result(), http::status::method_not_allowed);
    EXPECT_TRUE(post.body().empty());

    // A preflight OPTIONS from an allowed origin answers 200 with no body, echoes the origin and
    // allows every method and header.
    const HttpResponse preflight = ask(router, "/api/trades/3", http::verb::options, {}, "http://localhost:5173");
    EXPECT_EQ(preflight.result(), http::status::ok);
    EXPECT_TRUE(preflight.body().empty());
    EXPECT_EQ(preflight[http::field::access_control_allow_origin], "http://localhost:5173");
    EXPECT_EQ(preflight[http::field::access_control_allow_methods], "*");
    EXPECT_EQ(preflight[http::field::access_control_allow_headers], "*");
}

struct OriginCase {
    std::string_view origin;
    bool allowed;
};

// Only pages served from loopback (or from the host the server was bound to) may
// read answers across origins; the rest get no CORS header at all.
TEST(DashboardApiLayers, CorsAnswersLoopbackOriginsOnly) {
    const ApiRouter router = build_api_router(make_server_state(), AllowedHosts("192.168.5.7"));
    const OriginCase cases[] = {
        {"http://localhost:5173", true},
        {"http://LOCALHOST:8000", true},
        {"http://127.0.0.1:8000", true},
        {"http://[::1]:3000", true},
        {"http://localhost", true},
        {"http://192.168.5.7:8000", true},
        {"http://evil.example", false},
        {"http://evil.example:8000", false},
        {"https://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example:8000", false},
        {"http://user@localhost:8000", false},
        {"http://localhost:8000/path", false},
        {"http://192.168.5.8:8000", false},
        {"null", false},
        {"file://", false},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(std::string(c.origin));
        // A success, a 404, a malformed query, a 405 and a preflight: the CORS decision is checked
        // across every kind of outcome, not only on answers that succeed.
        for (const auto& [target, method] : {std::pair{"/api/health", http::verb::get},
                                             std::pair{"/api/trades/1", http::verb::get},
                                             std::pair{"/api/trades?limit=x", http::verb::get},
                                             std::pair{"/api/health", http::verb::post},
                                             std::pair{"/api/health", http::verb::options}}) {
            const HttpResponse response = ask(router, target, method, {}, c.origin);
            EXPECT_EQ(response[http::field::vary], vary) << target;
            if (c.allowed) {
                EXPECT_EQ(response[http::field::access_control_allow_origin], c.origin) << target;
            } else {
                // A refused origin gets none of the three CORS headers, not only no Allow-Origin.
                for (const auto field : {http::field::access_control_allow_origin,
                                         http::field::access_control_allow_methods,
                                         http::field::access_control_allow_headers}) {
                    EXPECT_EQ(response.count(field), 0u) << target;
                }
            }
        }
    }
    // A request without Origin gets no Allow-Origin but still gets Vary.
    const HttpResponse without = ask(router, "/api/health");
    EXPECT_EQ(without.count(http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(without[http::field::vary], vary);
}

TEST(DashboardApiLayers, CompressesBodiesForClientsThatAcceptIt) {
    const ApiRouter router = router_with(sample_dashboard());
    const HttpResponse plain = ask(router, "/api/dashboard-data");
    // Gzip is used only when the request's Accept-Encoding offers it, and the content type stays
    // JSON.
    const HttpResponse zipped = ask(router, "/api/dashboard-data", http::verb::get, "gzip");
    EXPECT_EQ(plain.count(http::field::content_encoding), 0u);
    EXPECT_EQ(zipped[http::field::content_encoding], "gzip");
    EXPECT_EQ(zipped[http::field::content_type], "application/json");
    EXPECT_LT(zipped.body().size(), plain.body().size());
    // The timestamps are cut on both sides because the two answers may be built in different
    // seconds.
    EXPECT_EQ(without_timestamp(gunzip(zipped.body())), without_timestamp(plain.body()));

    // An empty 404 body is left without a content coding even when gzip is accepted.
    const HttpResponse missing = ask(router, "/api/trades/0", http::verb::get, "gzip");
    EXPECT_EQ(missing.result(), http::status::not_found);
    EXPECT_EQ(missing.count(http::field::content_encoding), 0u);
    EXPECT_TRUE(missing.body().empty());

    // A refusal's text body is compressed like any other body that has content.
    const HttpResponse refused = ask(router, "/api/trades?limit=x", http::verb::get, "gzip");
    EXPECT_EQ(refused[http::field::content_encoding], "gzip");
    EXPECT_EQ(gunzip(refused.body()), "Failed to deserialize query string: invalid digit found in string");

    for (const HttpResponse* response : {&plain, &zipped, &missing, &refused}) {
        EXPECT_EQ((*response)[http::field::vary], vary);
    }
}

// A data answer is written and compressed on the blocking pool and handed back.
TEST(DashboardApiLayers, LargeBodiesCompressThroughTheBlockingPool) {
    // 25 plus 40 copies of 25 gives 1025 trades, enough for a body past 64 KiB.
    DashboardResult result = sample_dashboard();
    for (int copy = 0; copy < 40; ++copy) {
        for (int i = 0; i < 25; ++i) result.extended_trades.push_back(result.extended_trades[i]);
    }
    asio::thread_pool pool(1);
    DashboardServerState state = make_server_state();
    run_awaitable(store(state, result));
    // A one-thread pool is given to the router as the executor where data answers are written and
    // compressed.
    const ApiRouter router = build_api_router(state, AllowedHosts(), pool.get_executor());
    const HttpResponse plain = ask(router, "/api/dashboard-data");
    ASSERT_GT(plain.body().size(), 64u * 1024);
    const HttpResponse zipped = ask(router, "/api/dashboard-data", http::verb::get, "gzip");
    EXPECT_EQ(zipped[http::field::content_encoding], "gzip");
    EXPECT_EQ(without_timestamp(gunzip(zipped.body())), without_timestamp(plain.body()));
    // Joined only after both answers have been received, so the pool's thread stays alive for both
    // builds.
    pool.join();
}

TEST(DashboardApiConcurrency, ManyHandlersAtOnceGetTheSameData) {
    const ApiRouter router = router_with(sample_dashboard());
    // One request object is shared by all 64 handlers, which only read it.
    const HttpRequest request = make_request("/api/trades?side=short");
    asio::thread_pool workers(4);
    std::vector<std::future<HttpResponse>> answers;
    // 64 handlers run at once on four threads over one router and one stored dashboard.
    for (int i = 0; i < 64; ++i) answers.push_back(asio::co_spawn(workers, router.handle(request), asio::use_future));
    std::optional<std::string> first;
    for (auto& answer : answers) {
        const HttpResponse response = answer.get();
        EXPECT_EQ(response.result(), http::status::ok);
        const std::string body = without_timestamp(response.body());
        if (!first) first = body;
        EXPECT_EQ(body, *first);
    }
    workers.join();
}

// ---- the answer cache

struct KeyCase {
    std::string_view a;
    std::string_view b;
    bool same;
};

// The key is what the answer is made of: parameters the routes do not read, their
// order and their spelling as numbers make no new answer; every filter does.
TEST(DashboardAnswerCache, KeyIsTheRouteAndTheFiltersAsRead) {
    // Parameter order, unknown names, leading zeros and percent-encoding make no new key. The side
    // keeps its case and an offset given as 0 differs from none, because the filters echo both as
    // sent. An encoded ';' inside a side does not alias two separate filters, and a trade's own
    // route is a different key from trade_id on the list route.
    const std::vector<KeyCase> cases{
        {"/api/trades?side=long&limit=5", "/api/trades?limit=5&side=long", true},
        {"/api/trades?junk=1", "/api/trades?junk=2", true},
        {"/api/trades", "/api/trades?junk=x&other&=&z=%41", true},
        {"/api/trades?limit=05&offset=0", "/api/trades?offset=00&limit=5&junk=1", true},
        {"/api/trades?side=l%6Fng", "/api/trades?side=long", true},
        {"/api/equity-curve?x=1", "/api/equity-curve", true},
        {"/api/trades/7", "/api/trades/07", true},
        {"/api/trades?side=long", "/api/trades?side=Long", false},  // the filters echo the side as sent
        {"/api/trades?side=long", "/api/trades", false},
        {"/api/trades?side=", "/api/trades", false},
        {"/api/trades?limit=5", "/api/trades?offset=5", false},
        {"/api/trades?limit=5", "/api/trades?limit=6", false},
        {"/api/trades?trade_id=3", "/api/trades", false},
        {"/api/trades?side=3%3Bl5%3B", "/api/trades?side=3&limit=5", false},
        {"/api/trades?offset=0", "/api/trades", false},  // the filters echo an offset given
        {"/api/trades/7", "/api/trades/8", false},
        {"/api/trades/7", "/api/trades?trade_id=7", false},
        {"/api/equity-curve", "/api/drawdown-curve", false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        const auto a = answer_cache_key(c.a);
        const auto b = answer_cache_key(c.b);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(*a == *b, c.same);
    }
    // Health and the endpoint list, queries that would be refused, unparseable segments and paths
    // outside the API get no key, so they are never cached.
    for (const std::string_view uncached :
         {"/api/health", "/api/endpoints?x=1", "/api/trades?limit=x", "/api/trades?side=a&side=b", "/api/trades/x",
          "/elsewhere"}) {
        EXPECT_FALSE(answer_cache_key(uncached).has_value()) << uncached;
    }
}

TEST(DashboardAnswerCache, JunkParametersShareOneAnswer) {
    const ApiRouter router = router_with(sample_dashboard());
    // Both requests offer Brotli, so they share a key and a coding.
    const HttpResponse first = ask(router, "/api/trades?junk=1&side=long", http::verb::get, "br");
    const HttpResponse second = ask(router, "/api/trades?side=long&junk=2", http::verb::get, "br");
    ASSERT_EQ(first.result(), http::status::ok);
    // Equal addresses prove the second answer is the cached body itself and not a rebuilt copy.
    EXPECT_EQ(&first.body().str(), &second.body().str());
    // An unknown parameter does not let a malformed query through: it is still read and refused.
    const HttpResponse bad = ask(router, "/api/trades?limit=x&junk=1");
    EXPECT_EQ(bad.result(), http::status::bad_request);
    EXPECT_EQ(bad.body(), "Failed to deserialize query string: invalid digit found in string");
}

TEST(DashboardAnswerCache, OneBuildPerTargetCodingAndSecond) {
    // Each body "build N" is 7 bytes, so the bound of 21 holds exactly three answers.
    AnswerCache cache(3 * std::string("build 1").size());  // three answers' bytes
    int builds = 0;
    // The number in each body tells which build served the answer.
    auto build = [&builds]() -> asio::awaitable<HttpResponse> {
        HttpResponse response{http::status::ok, 11};
        response.body() = "build " + std::to_string(++builds);
        co_return response;
    };
    // A nullopt answer shows up as "nothing", which no case expects.
    auto answer = [&](std::string target, ContentCoding coding, std::int64_t arrived) {
        const auto answered = run_awaitable(cache.answer(std::move(target), coding, arrived, build));
        return answered ? std::string(answered->body()) : std::string("nothing");
    };
    EXPECT_EQ(answer("/a", ContentCoding::Identity, 0), "build 1");
    EXPECT_EQ(answer("/a", ContentCoding::Identity, 0), "build 1");
    // Each coding of a target is its own entry, so gzip costs a new build.
    EXPECT_EQ(answer("/a", ContentCoding::Gzip, 0), "build 2");
    EXPECT_EQ(answer("/b", ContentCoding::Identity, 0), "build 3");
    // A request that arrived after the answer was built gets a new one.
    EXPECT_EQ(answer("/a", ContentCoding::Identity, unix_seconds_now() + 10), "build 4");
    EXPECT_EQ(answer("/a", ContentCoding::Identity, 0), "build 4");
    // Past its bytes the least recently used answer goes: "/a" gzip.
    EXPECT_EQ(answer("/c", ContentCoding::Identity, 0), "build 5");
    EXPECT_EQ(answer("/b", ContentCoding::Identity, 0), "build 3");
    EXPECT_EQ(answer("/a", ContentCoding::Gzip, 0), "build 6");
}

// Only recent answers are kept, within the bound: older seconds' go (by its clock when
// it has one, with no request needed), and one over the bound alone is never kept.
TEST(DashboardAnswerCache, KeepsOnlyThisSecondsAnswersWithinItsBytes) {
    int builds = 0;
    auto build = [&builds]() -> asio::awaitable<std::optional<HttpResponse>> {
        HttpResponse response{http::status::ok, 11};
        response.body() = "build " + std::to_string(++builds);
        co_return response;
    };
    // No executor is given, so nothing drops old answers except drop_stale calls.
    AnswerCache cache(100);
    const std::int64_t before = unix_seconds_now();
    ASSERT_TRUE(run_awaitable(cache.answer("/a", ContentCoding::Identity, 0, build)).has_value());
    const std::int64_t after = unix_seconds_now();
    // 7 bytes: only the body "build 1" is counted.
    EXPECT_EQ(cache.held_bytes(), 7u);
    // Given the second the build started in, drop_stale keeps the answer and returns true; given a
    // second past the build, it drops it and returns false with nothing left.
    EXPECT_TRUE(cache.drop_stale(before));
    EXPECT_FALSE(cache.drop_stale(after + 1));
    EXPECT_EQ(cache.held_bytes(), 0u);
    EXPECT_EQ(run_awaitable(cache.answer("/a", ContentCoding::Identity, 0, build))->body(), "build 2");

    // A 7-byte answer is over a 6-byte bound by itself: it is served but never kept, so the same
    // target is built again.
    AnswerCache small(6);
    EXPECT_EQ(run_awaitable(small.answer("/b", ContentCoding::Identity, 0, build))->body(), "build 3");
    EXPECT_EQ(small.held_bytes(), 0u);
    EXPECT_EQ(run_awaitable(small.answer("/b", ContentCoding::Identity, 0, build))->body(), "build 4");

    // The clock keeps an answer through the second after its own (a request that arrived
    // then may still be on its way), drops it once that is over, and stops.
    asio::io_context io;
    // With an executor, the cache runs its own clock on that io_context.
    const auto clocked = std::make_shared<AnswerCache>(100, io.get_executor());
    const std::int64_t built = unix_seconds_now();
    auto answered = asio::co_spawn(io, clocked->answer("/c", ContentCoding::Identity, 0, build), asio::use_future);
    // Runs the io_context in 10 ms steps, for up to 5 seconds, until it stops. Whenever the answer
    // is found gone, at least two seconds must have passed since the second it was built.
    for (int step = 0; step < 500 && !io.stopped(); ++step) {
        io.run_for(std::chrono::milliseconds(10));
        if (clocked->held_bytes() == 0) {
            EXPECT_GE(unix_seconds_now(), built + 2);
        }
    }
    // The io_context runs out of work only when the clock has nothing left to wait for, so
    // stopping shows the clock ends once the cache is empty.
    EXPECT_TRUE(io.stopped());  // the clock stopped by itself
    EXPECT_EQ(answered.get()->body(), "build 5");
    EXPECT_EQ(clocked->held_bytes(), 0u);
}

TEST(DashboardAnswerCache, RequestsAtOnceShareOneBuild) {
    AnswerCache cache;
    std::atomic<int> builds{0};
    auto build = [&builds]() -> asio::awaitable<HttpResponse> {
        // Counted before the yield, so a second build started by a request that arrived meanwhile
        // would show up in the count.
        ++builds;
        // Posting back to its own executor lets the other requests reach the cache while this
        // build is still in flight.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // others arrive meanwhile
        HttpResponse response{http::status::ok, 11};
        response.body() = std::string(100'000, 'x');
        co_return response;
    };
    asio::thread_pool workers(4);
    std::vector<std::future<std::optional<HttpResponse>>> answers;
    // 32 requests for one target and coding, spread over four threads.
    for (int i = 0; i < 32; ++i) {
        answers.push_back(asio::co_spawn(workers, cache.answer("/same", ContentCoding::Identity, 0, build),
                                         asio::use_future));
    }
    const char* shared = nullptr;
    for (auto& answer : answers) {
        const auto answered = answer.get();
        ASSERT_TRUE(answered.has_value());
        const HttpResponse& response = *answered;
        EXPECT_EQ(response.body().size(), 100'000u);
        // Every answer holds the one body, not a copy of it.
        if (shared == nullptr) shared = response.body().str().data();
        EXPECT_EQ(response.body().str().data(), shared);
    }
    // One build served all 32: the requests that arrived while it ran waited for it instead of
    // starting their own.
    EXPECT_EQ(builds.load(), 1);
    workers.join();
}

// ---- the build gate

// A client whose presence the test decides, and whether its connection is being closed.
class TestPeer final : public Peer {
public:
    // Read at every check the handler makes, so the test can change it between polls.
    Presence presence() const override { return here; }
    // Counts each wait and runs the work at once with this peer; the real wait is left to the
    // gate.
    asio::awaitable<std::optional<HttpResponse>> wait_turn(Work work) const override {
        ++waits;
        co_return co_await work(*this);
    }
    // A connection that is being closed is not worth working for.
    bool working() const override { return !closing; }

    // Atomic because the test writes these fields while handlers on other threads may read them.
    std::atomic<Presence> here{Presence::Here};
    std::atomic<bool> closing{false};
    // Mutable because wait_turn is const, yet counts its calls.
    mutable std::atomic<int> waits{0};
};

// Runs ready handlers until `done` holds; false when it never does.
template <class Done>
bool poll_until(asio::io_context& io, Done done) {
    // At most 10,000 rounds. poll() leaves the io_context stopped once no handler is ready, so
    // restart() is needed before the next round can run anything.
    for (int round = 0; round < 10'000; ++round) {
        if (done()) return true;
        io.poll();
        io.restart();
    }
    return done();
}

using DashboardAccess = AsyncMutex<std::optional<DashboardResult>>::Access;

// The dashboard's lock, held until the access goes.
asio::awaitable<std::optional<DashboardAccess>> hold_dashboard(const DashboardServerState& state) {
    // Returned inside an optional so the caller can release the lock at a chosen moment by
    // resetting it.
    co_return co_await state.dashboard->lock();
}

// Runs ready handlers until none is left.
void settle(asio::io_context& io) {
    // Stops at the first round that runs no handler, so the caller continues once every coroutine
    // is blocked.
    for (int round = 0; round < 10'000; ++round) {
        const std::size_t ran = io.poll();
        io.restart();
        if (ran == 0) return;
    }
}

template <class T>
bool ready(const std::future<T>& future) {
    // A zero wait only looks at the future and never blocks the polling thread.
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(DashboardBuildGate, BuildsWaitTheirTurnAndThoseWhoLeftAreNotBuilt) {
    DashboardServerState state = make_server_state();
    DashboardResult result = sample_dashboard();
    run_awaitable(store(state, result));
    // One slot, which the test takes itself, so every build must queue behind it.
    const auto gate = BuildGate::create(1);
    const ApiRouter router = build_api_router(state, AllowedHosts(), std::nullopt, gate);
    // The one build at a time is taken, as by a long build elsewhere.
    std::optional<BuildGate::Permit> taken(run_awaitable(gate->enter()));

    asio::io_context io;
    TestPeer stays;
    TestPeer leaves;
    TestPeer finishes;
    const HttpRequest longs = make_request("/api/trades?side=long");
    const HttpRequest shorts = make_request("/api/trades?side=short");
    const HttpRequest page = make_request("/api/trades?limit=3");
    auto first = asio::co_spawn(io, router.handle(longs, &stays), asio::use_future);
    auto second = asio::co_spawn(io, router.handle(shorts, &leaves), asio::use_future);
    auto third = asio::co_spawn(io, router.handle(page, &finishes), asio::use_future);
    // All three requests are waiting at the gate, none has been answered, and no build has begun.
    ASSERT_TRUE(poll_until(io, [&] { return gate->waiting() == 3; }));
    EXPECT_FALSE(ready(first));
    EXPECT_GT(stays.waits.load(), 0);  // its connection may be closed for a newcomer meanwhile

    // Health and answers already made do not wait for builds.
    const HttpRequest health_request = make_request("/api/health");
    auto health = asio::co_spawn(io, router.handle(health_request, &stays), asio::use_future);
    // Health is answered while the only slot is held.
    ASSERT_TRUE(poll_until(io, [&] { return ready(health); }));
    EXPECT_EQ(health.get().result(), http::status::ok);

    leaves.here = Presence::Gone;
    finishes.here = Presence::Finished;  // it waited for a slot: no build for it either
    // Freeing the slot lets the waiting requests go one by one; each checks its peer when its turn
    // comes.
    taken.reset();
    ASSERT_TRUE(poll_until(io, [&] { return ready(first) && ready(second) && ready(third); }));
    const HttpResponse built = first.get();
    EXPECT_EQ(built.result(), http::status::ok);
    EXPECT_NE(std::string(built.body()).find("\"side\":\"long\""), std::string::npos);
    // The requests whose clients left or finished get an empty 503 that closes the connection.
    for (std::future<HttpResponse>* unbuilt : {&second, &third}) {
        const HttpResponse dropped = unbuilt->get();
        EXPECT_EQ(dropped.result(), http::status::service_unavailable);
        EXPECT_EQ(dropped[http::field::connection], "close");
        EXPECT_EQ(dropped.body(), "");
    }

    // Nothing was kept for them: the next client gets the built answer, and so does
    // one that has ended its sending side when a slot is free.
    EXPECT_EQ(ask(router, "/api/trades?side=short").result(), http::status::ok);
    TestPeer finished;
    finished.here = Presence::Finished;
    // With a slot free, a peer that has ended its sending side is still built for; it is dropped
    // only when it has had to wait.
    const HttpResponse answered = run_awaitable(router.handle(page, &finished));
    EXPECT_EQ(answered.result(), http::status::ok);
    EXPECT_NE(std::string(answered.body()).find("\"limit\":3"), std::string::npos);
    // Once the gate is abandoned (the server stops) nothing more is built.
    gate->abandon();
    // After abandon() even a new target, with the slot free, answers 503.
    EXPECT_EQ(ask(router, "/api/trades?side=long&limit=1").result(), http::status::service_unavailable);
}

struct UnbuiltCase {
    // Printed by SCOPED_TRACE to name the failing case.
    std::string name;
    Presence presence;  // when its turn comes
    bool closing;       // its connection is being closed then (for a newcomer)
};

// A request whose turn at the gate comes when its client has left, has ended its sending
// side (it waited for a slot), or its connection is being closed, builds nothing: it is
// answered as dropped without even looking at the dashboard, whose lock is held.
TEST(DashboardBuildGate, ARequestNotWorthBuildingOnceItsTurnComesIsDropped) {
    const UnbuiltCase cases[] = {
        {"left", Presence::Gone, false},
        {"ended its sending side", Presence::Finished, false},
        {"being closed", Presence::Here, true},
    };
    // One stored dashboard serves every case; each case makes its own gate, router and io_context.
    DashboardServerState state = make_server_state();
    DashboardResult result = sample_dashboard();
    run_awaitable(store(state, result));
    for (const UnbuiltCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gate = BuildGate::create(1);
        const ApiRouter router = build_api_router(state, AllowedHosts(), std::nullopt, gate);
        // The slot is taken first, so the request must wait its turn at the gate.
        std::optional<BuildGate::Permit> taken(run_awaitable(gate->enter()));
        asio::io_context io;
        TestPeer peer;
        const HttpRequest request = make_request("/api/trades?limit=2");
        auto answer = asio::co_spawn(io, router.handle(request, &peer), asio::use_future);
        ASSERT_TRUE(poll_until(io, [&] { return gate->waiting() == 1; }));
        peer.here = c.presence;
        peer.closing = c.closing;
        // The order matters: the lock is taken before the slot is freed, so a request that began
        // building would stop at the lock and never be ready.
        std::optional<DashboardAccess> held = run_awaitable(hold_dashboard(state));
        taken.reset();
        const bool answered = poll_until(io, [&] { return ready(answer); });
        held.reset();
        // Drains anything begun by mistake, now that the lock is free, so no handler outlives the
        // io_context.
        io.run();  // a build begun by mistake ends once the lock goes
        // If the answer never became ready within the polls, the request went on to build and
        // waited on the held lock.
        EXPECT_TRUE(answered) << "it was built: it waited for the dashboard";
        const HttpResponse dropped = answer.get();
        EXPECT_EQ(dropped.result(), http::status::service_unavailable);
        EXPECT_EQ(dropped[http::field::connection], "close");
        EXPECT_EQ(dropped.body(), "");
    }
}

// Two answers are built at once (each takes a core and memory a few times its size);
// the rest wait in line at the gate a server makes.
TEST(DashboardBuildGate, TwoBuildsAtOnceAndTheRestInLine) {
    DashboardServerState state = make_server_state();
    DashboardResult result = sample_dashboard();
    run_awaitable(store(state, result));
    // The default gate; the case shows it lets two builds through at once.
    const auto gate = BuildGate::create();
    const ApiRouter router = build_api_router(state, AllowedHosts(), std::nullopt, gate);
    // With the dashboard's lock held, a build that has passed the gate stops there.
    std::optional<DashboardAccess> held = run_awaitable(hold_dashboard(state));
    asio::io_context io;
    std::vector<HttpRequest> requests;
    // Each limit makes its own cache key, so the eight requests cannot share one build.
    for (int i = 1; i <= 8; ++i) requests.push_back(make_request("/api/trades?limit=" + std::to_string(i)));
    std::vector<std::future<HttpResponse>> answers;
    for (const HttpRequest& request : requests) answers.push_back(asio::co_spawn(io, router.handle(request), asio::use_future));
    settle(io);
    // 8 requests minus 6 still waiting leaves 2 past the gate.
    EXPECT_EQ(requests.size() - gate->waiting(), 2u);
    // None is answered yet: the two that passed wait on the lock, the other six on the gate.
    EXPECT_TRUE(std::ranges::none_of(answers, [](const auto& answer) { return ready(answer); }));
    held.reset();
    // Freeing the lock lets the two finish, and each finish lets one more through the gate.
    ASSERT_TRUE(poll_until(io, [&] { return std::ranges::all_of(answers, [](const auto& a) { return ready(a); }); }));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const HttpResponse response = answers[i].get();
        EXPECT_EQ(response.result(), http::status::ok);
        // The body's echoed limit shows each request got its own answer.
        EXPECT_NE(std::string(response.body()).find("\"limit\":" + std::to_string(i + 1)), std::string::npos);
    }
}

// A build in flight when the gate is abandoned (the server stopping) stops at its
// next check: its answer is never made.
TEST(DashboardBuildGate, AnAbandonedBuildInFlightStops) {
    DashboardServerState state = make_server_state();
    DashboardResult result = sample_dashboard();
    run_awaitable(store(state, result));
    const auto gate = BuildGate::create();
    asio::thread_pool pool(1);
    // The blocking pool is where a data answer is written, so the build leaves the io_context's
    // thread.
    const ApiRouter router = build_api_router(state, AllowedHosts(), pool.get_executor(), gate);
    std::optional<DashboardAccess> held = run_awaitable(hold_dashboard(state));
    asio::io_context io;
    const HttpRequest request = make_request("/api/dashboard-data");
    auto answer = asio::co_spawn(io, router.handle(request), asio::use_future);
    settle(io);
    // No request is waiting at the gate yet the answer is not ready: the build has passed the gate
    // and stopped at the lock.
    ASSERT_EQ(gate->waiting(), 0u);  // past the gate, at the lock
    ASSERT_FALSE(ready(answer));
    // The gate is abandoned while the build still waits for the lock; its next check, after the
    // lock goes, must stop it.
    gate->abandon();
    held.reset();
    // Runs until the stopped build's 503 has been handed back and nothing is left.
    io.run();
    const HttpResponse stopped = answer.get();
    EXPECT_EQ(stopped.result(), http::status::service_unavailable);
    EXPECT_EQ(stopped[http::field::connection], "close");
    // Joined after the answer has come back, so the pool's thread is not left running past the
    // test.
    pool.join();
}

}  // namespace
}  // namespace vyr::dashboard

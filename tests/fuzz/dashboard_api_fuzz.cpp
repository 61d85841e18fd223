// Fuzz target for the dashboard API's request decoding: the UTF-8 repair, percent
// and form decoding, lower-casing and the trades query and path readers on any
// bytes, then the router's request-to-response function on the same bytes as a
// request. Input: a method byte (which also decides whether the last part is sent
// as the Origin too), the request target up to the first "\n", then the
// Accept-Encoding value.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/lower_case.hpp"
#include "common/utf8.hpp"
#include "dashboard/api.hpp"
#include "fuzz_check.hpp"
#include "http/compression.hpp"
#include "http/url_text.hpp"

namespace {

namespace http = boost::beast::http;
using namespace vyr::dashboard;
using namespace vyr::http;
using vyr::fuzz::check;
using vyr::fuzz::is_utf8;
using vyr::decode_utf8;
using vyr::encode_utf8;
using vyr::lossy_utf8;
using vyr::unicode_lower;

// Builds a fixed result with three trades, ids -1, 0 and 1, opening an hour apart and closing 1800
// s after opening, with profits -1.5, -0.5 and 0.5. The sides mix case and include a non-ASCII
// capital, so the side filter's lower-casing has real work to do. Each curve and the monthly
// returns hold a single point.
DashboardResult sample_dashboard() {
    DashboardResult result;
    const char* sides[] = {"long", "SHORT", "Łong"};
    for (int i = 0; i < 3; ++i) {
        ExtendedTradeInfo trade;
        trade.trade_id = i - 1;
        trade.open_time = 1'700'000'000 + i * 3600;
        trade.close_time = trade.open_time + 1800;
        trade.entry_price = 100.0 + i;
        trade.exit_price = 101.0 + i;
        trade.side = sides[i];
        trade.profit = i - 1.5;
        trade.exit_reason = "Signal";
        trade.intrabar_data = std::vector<IntrabarPoint>{{trade.open_time, 100.5 + i, 0.5, 0.5, 0.5}};
        result.extended_trades.push_back(trade);
    }
    result.equity_curve = {{1'700'000'000, 100000.0, 0.0, 0.0}};
    result.drawdown_curve = {{1'700'000'000, 0.0, 0.0, 100000.0, 100000.0}};
    result.monthly_returns = {{2023, 11, 0.5, 3}};
    return result;
}

// Built once, as a function-local static, over the sample result, so every input is answered by
// the same router and the same shared state.
const ApiRouter& router() {
    static const ApiRouter r = build_api_router(DashboardServerState{
        AsyncMutex<std::optional<DashboardResult>>::create(sample_dashboard()), std::chrono::steady_clock::now()});
    return r;
}

// One io_context serves every input. co_spawn queues the handler's coroutine, and restart() is
// needed because the previous run() returned once it ran out of work; without it, run() would
// return at once and response.get() would wait forever.
HttpResponse answer(const HttpRequest& request) {
    static boost::asio::io_context io;
    auto response = boost::asio::co_spawn(io, router().handle(request), boost::asio::use_future);
    io.restart();
    io.run();
    return response.get();
}

// Checks properties that hold for any bytes. The lossy repair always yields valid UTF-8, matches a
// decode-then-encode round trip, and leaves input that is already valid unchanged.
void check_text_helpers(std::string_view bytes) {
    const std::string repaired = lossy_utf8(bytes);
    check(is_utf8(repaired));
    check(repaired == encode_utf8(decode_utf8(bytes)));
    if (is_utf8(bytes)) check(repaired == bytes);

    // Decoding never lengthens the text, and text without a '%' passes through unchanged.
    const std::string decoded = percent_decode(bytes);
    check(decoded.size() <= bytes.size());
    if (bytes.find('%') == std::string_view::npos) check(decoded == bytes);

    // Pieces are separated by '&', so "a=1&b=2" allows at most 2 fields. Keys and values must be
    // valid UTF-8 even when the escapes decode to bad bytes.
    std::size_t pairs = 1;
    for (const char c : bytes) pairs += c == '&';
    const auto fields = form_fields(bytes);
    check(fields.size() <= pairs);
    for (const FormField& field : fields) check(is_utf8(field.key) && is_utf8(field.value));

    // The side filter's lower-casing: well-formed, settled after one pass, ASCII as ASCII.
    const std::string lower = unicode_lower(bytes);
    check(is_utf8(lower) && unicode_lower(lower) == lower);
    // For pure ASCII, lower-casing works byte by byte and only A to Z change, so "AbZ9" must give
    // "abz9" at the same length.
    if (std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        check(lower.size() == bytes.size());
        for (std::size_t i = 0; i < lower.size(); ++i) {
            const char c = bytes[i];
            check(lower[i] == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
        }
    }

    // The path, plus one separator byte and the query whenever anything follows the path, accounts
    // for every input byte. For example, a 2-byte path and a 3-byte query make 6 bytes.
    const RequestTarget target = split_target(bytes);
    check(target.path.size() + (target.path.size() < bytes.size() ? 1 + target.query.size() : 0) == bytes.size());
}

// A trades-query failure may carry only these integer-parse messages or a duplicate-field message.
// A bad trade id quotes the text, yet the message must still be valid UTF-8 when the query is not.
void check_readers(std::string_view query) {
    if (const auto read = read_trades_query(query); !read) {
        const std::string& e = read.error();
        check(e == "cannot parse integer from empty string" || e == "invalid digit found in string" ||
              e == "number too large to fit in target type" || e == "number too small to fit in target type" ||
              (e.starts_with("duplicate field `") && e.ends_with("`")));
    }
    if (const auto id = read_trade_id(query); !id) {
        check(id.error().starts_with("Invalid URL: Cannot parse `") && id.error().ends_with("` to a `i32`"));
        check(is_utf8(id.error()));
    }
}

// Only four statuses may occur, and Vary is always the same. The allow-origin header appears
// exactly when the request's Origin is allowed, and it echoes that Origin. A 405 is given only for
// methods other than GET and OPTIONS, and a 400 only for GET.
void check_answer(const HttpRequest& request, const HttpResponse& response) {
    const unsigned status = response.result_int();
    check(status == 200 || status == 400 || status == 404 || status == 405);
    check(response[http::field::vary] == "origin, accept-encoding");
    const auto origin = request.find(http::field::origin);
    const bool allowed = origin != request.end() && AllowedHosts().origin_allowed(origin->value());
    check(response.count(http::field::access_control_allow_origin) == (allowed ? 1u : 0u));
    if (allowed) check(response[http::field::access_control_allow_origin] == origin->value());
    if (status == 405) check(request.method() != http::verb::get && request.method() != http::verb::options);
    if (status == 400) check(request.method() == http::verb::get);
    const bool encoded = response.find(http::field::content_encoding) != response.end();
    // A compressed body cannot be inspected here, so the only check is that the request offered a
    // coding other than identity.
    if (encoded) {
        check(choose_coding(request[http::field::accept_encoding]) != ContentCoding::Identity);
        return;
    }
    if (status == 400) check(is_utf8(response.body()));
    if (status == 200 && request.method() == http::verb::get) {
        check(response.body().str().starts_with("{\"status\":\""));
    }
}

}  // namespace

// The first byte only selects the method and the Origin; everything after it is the text under
// test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_text_helpers(bytes);

    // With no newline, the whole text is the target and the Accept-Encoding part is empty. The
    // readers run on both the query part and the full target.
    const std::size_t line_end = bytes.find('\n');
    const std::string_view target = bytes.substr(0, line_end);
    const std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : bytes.substr(line_end + 1);
    check_readers(split_target(target).query);
    check_readers(target);

    // GET appears twice, so data[0] % 4 picks GET half the time. The 11 passed below is HTTP/1.1.
    static constexpr http::verb methods[] = {http::verb::get, http::verb::get, http::verb::options, http::verb::post};
    HttpRequest request{methods[data[0] % 4], target, 11};
    // A parsed header value holds no line break or NUL.
    std::string accept;
    for (const char c : rest) {
        if (c != '\r' && c != '\n' && c != '\0') accept += c;
    }
    (void)choose_coding(accept);
    if (!accept.empty()) request.set(http::field::accept_encoding, accept);
    // The same text as the Origin of every other request.
    if ((data[0] & 4) != 0) request.set(http::field::origin, accept);
    check_answer(request, answer(request));
    return 0;
}

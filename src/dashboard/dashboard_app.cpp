/*
 * Turns one parsed request into one answer. An absolute-form target is first cut to its origin
 * form, and its authority is kept to stand for the Host. The Host fields are then checked for
 * count and against the allowed hosts. Only after that is the path offered to the API router, and
 * the web folder serves every path the router does not claim. Refusals come from a small helper
 * that adds a plain-text body only when given text.
 */
#include "dashboard/dashboard_app.hpp"

#include <optional>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/static_files.hpp"
#include "http/url_text.hpp"

namespace vyr::dashboard {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vyr::http;

// An empty text leaves the answer with no body and no Content-Type; the 400 answer below uses it
// that way.
HttpResponse refusal(http::status status, unsigned version, std::string_view text = {}) {
    HttpResponse response{status, version};
    if (!text.empty()) {
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = text;
    }
    return response;
}

}  // namespace

std::string_view builtin_index_page() {
    static constexpr std::string_view page =
        "\n"
        "                            <html>\n"
        "                                <head><title>VYR Trading Dashboard</title></head>\n"
        "                                <body>\n"
        "                                    <h1>VYR Trading Dashboard</h1>\n"
        "                                    <p>index.html not found. Please run <code>npm run build</code> "
        "in zadodo folder.</p>\n"
        "                                </body>\n"
        "                            </html>\n"
        "                            ";
    return page;
}

asio::awaitable<HttpResponse> DashboardApp::handle(HttpRequest request, const Peer* peer) const {
    std::optional<std::string> authority;
    if (auto absolute = split_absolute_target(request.target())) {
        authority = std::string(absolute->authority);
        request.target(absolute->origin_form);
    }
    const std::size_t host_fields = request.count(http::field::host);
    // HTTP/1.0 (version 10, below 11) may omit Host, but HTTP/1.1 with neither a Host field nor an
    // authority is refused. Two Host fields are refused in any version.
    if (host_fields > 1 || (!authority && host_fields == 0 && request.version() >= 11)) {
        HttpResponse malformed = refusal(http::status::bad_request, request.version());
        malformed.set(http::field::connection, "close");
        co_return malformed;
    }
    if (authority || host_fields == 1) {
        // The authority of an absolute-form target takes the place of the Host field when both are
        // present.
        const std::string_view host = authority ? std::string_view(*authority) : std::string_view(request[http::field::host]);
        if (!hosts_.host_allowed(host)) {
            co_return refusal(http::status::forbidden, request.version(),
                              "Forbidden: this server answers requests for localhost and its own address only");
        }
    }
    if (api_.matches(split_target(request.target()).path)) co_return co_await api_.handle(request, peer);
    co_return co_await serve_static(request, web_folder_, blocking_, builtin_index_page());
}

}  // namespace vyr::dashboard

// The application: who may ask (the Host check), then the API routes, then the
// web folder for every other path. A request in, an answer out: no sockets here.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dashboard/api.hpp"
#include "http/allowed_hosts.hpp"
#include "http/message.hpp"
#include "http/peer.hpp"

namespace vyr::dashboard {

// The page answered when the web folder has no index.html.
[[nodiscard]] std::string_view builtin_index_page();

class DashboardApp {
public:
    DashboardApp(ApiRouter api, std::filesystem::path web_folder, boost::asio::any_io_executor blocking,
                 http::AllowedHosts hosts = http::AllowedHosts())
        : api_(std::move(api)),
          web_folder_(std::move(web_folder)),
          blocking_(std::move(blocking)),
          hosts_(std::move(hosts)) {}

    // An absolute-form target is routed by its path, and its authority stands for
    // the Host. A Host that names neither loopback nor the bound host gets 403;
    // two Host fields, or none in HTTP/1.1, get 400 with "Connection: close".
    // The peer, when there is one, is what the API's build gate asks about the client.
    [[nodiscard]] boost::asio::awaitable<http::HttpResponse> handle(http::HttpRequest request,
                                                                    const http::Peer* peer = nullptr) const;

private:
    ApiRouter api_;
    std::filesystem::path web_folder_;
    boost::asio::any_io_executor blocking_;
    http::AllowedHosts hosts_;
};

}  // namespace vyr::dashboard

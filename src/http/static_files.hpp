// The static-file service of a web folder and its not-found answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vyr::http {

// The file a request path names, relative to the web folder: escapes decoded,
// "." and empty segments dropped, "index.html" for a path ending in '/'.
// nullopt for a path that could leave the folder ("..", a NUL byte, no leading '/').
[[nodiscard]] std::optional<std::filesystem::path> relative_file_path(std::string_view request_path);

// The Content-Type of a file by its extension.
[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

// The folder's index.html (by the same rule as serve_static), or missing_index_page otherwise,
// with status 404, Content-Type "text/html; charset=utf-8" and Cache-Control "no-store".
// A read that fails for want of descriptors or memory (EMFILE, ENFILE, ENOMEM) is answered
// 503 with "Connection: close" and no body instead. Files are read on the blocking executor.
[[nodiscard]] boost::asio::awaitable<HttpResponse> serve_index_fallback(const std::filesystem::path& folder,
                                                                        const boost::asio::any_io_executor& blocking,
                                                                        std::string_view missing_index_page);

// A GET or HEAD for a file of the folder (a directory answers its index.html);
// only regular files whose real path lies inside the folder's are served, and a
// path that names no such file gets serve_index_fallback; a read that fails for want of
// descriptors or memory gets 503, as there. Other methods: 405.
// The arguments must outlive the awaiting.
[[nodiscard]] boost::asio::awaitable<HttpResponse> serve_static(const HttpRequest& request,
                                                                const std::filesystem::path& folder,
                                                                const boost::asio::any_io_executor& blocking,
                                                                std::string_view missing_index_page);

}  // namespace vyr::http

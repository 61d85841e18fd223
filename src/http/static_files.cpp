#include "http/static_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/blocking_work.hpp"
#include "http/url_text.hpp"

namespace vyr::http {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr std::string_view index_file = "index.html";
constexpr std::string_view html_type = "text/html; charset=utf-8";

struct TypeRow {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<TypeRow, 25> content_types{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".csv", "text/csv"},
}};

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

[[nodiscard]] std::unexpected<std::error_code> os_error(int code = errno) {
    return std::unexpected(std::error_code(code, std::system_category()));
}

// The path with every symbolic link resolved; the error when a part is missing.
[[nodiscard]] std::expected<std::string, std::error_code> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return os_error();
    return std::string(resolved.get());
}

bool lies_inside(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (!path.starts_with(root)) return false;
    return root.ends_with('/') || path[root.size()] == '/';
}

// Where an open descriptor leads; nullopt when the system cannot say.
[[nodiscard]] std::optional<std::string> opened_path(int fd) {
    std::array<char, PATH_MAX> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

[[nodiscard]] std::expected<std::string, std::error_code> read_all(int fd, std::size_t expected_size) {
    std::string bytes;
    bytes.reserve(expected_size);
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

struct FoundFile {
    fs::path file;
    std::string bytes;
};

// The regular file at `path` whose real path lies inside the folder's, read whole;
// a directory stands for its index.html. Anything else (a link out of the folder,
// a FIFO, a device, a socket) is refused without being opened: opening one can
// have effects of its own (a FIFO's writer wakes). The open never blocks and never
// follows a final link, and what was opened is checked again.
[[nodiscard]] std::expected<FoundFile, std::error_code> read_inside(const fs::path& folder, const fs::path& relative) {
    const auto root = real_path(folder);
    if (!root) return std::unexpected(root.error());
    fs::path wanted = folder / relative;
    for (int depth = 0; depth < 2; ++depth) {
        const auto real = real_path(wanted);
        if (!real) return std::unexpected(real.error());
        if (!lies_inside(*real, *root)) return os_error(EACCES);
        struct stat named {};
        if (::stat(real->c_str(), &named) != 0) return os_error();
        if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return os_error(EACCES);
        const int fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return os_error();
        const Closer closer{fd};
        struct stat info {};
        if (::fstat(fd, &info) != 0) return os_error();
        if (const auto opened = opened_path(fd); opened && !lies_inside(*opened, *root)) return os_error(EACCES);
        if (S_ISDIR(info.st_mode)) {
            wanted = fs::path(*real) / index_file;
            continue;
        }
        if (!S_ISREG(info.st_mode)) return os_error(EACCES);
        auto bytes = read_all(fd, static_cast<std::size_t>(info.st_size));
        if (!bytes) return std::unexpected(bytes.error());
        return FoundFile{std::move(wanted), std::move(*bytes)};
    }
    return os_error(EISDIR);
}

// A read that failed for want of descriptors or memory, which may work again soon.
bool short_of_resources(const std::error_code& error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory;
}

HttpResponse html_not_found(std::string body) {
    HttpResponse response{http::status::not_found, 11};
    response.set(http::field::content_type, html_type);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

}  // namespace

std::optional<fs::path> relative_file_path(std::string_view request_path) {
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    const std::string decoded = percent_decode(request_path);
    fs::path relative;
    std::string_view rest(decoded);
    rest.remove_prefix(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "..") return std::nullopt;
        if (segment.find('\0') != std::string_view::npos) return std::nullopt;
        if (!segment.empty() && segment != ".") relative /= fs::path(segment);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (decoded.back() == '/') relative /= index_file;
    return relative;
}

std::string_view content_type_for(const fs::path& file) {
    std::string extension = file.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const TypeRow& row : content_types) {
        if (row.extension == extension) return row.type;
    }
    return "application/octet-stream";
}

asio::awaitable<HttpResponse> serve_index_fallback(const fs::path& folder, const asio::any_io_executor& blocking,
                                                   std::string_view missing_index_page) {
    std::optional<std::string> page;
    try {
        auto reading = on_blocking(blocking, [folder] { return read_inside(folder, index_file); });
        auto read = co_await std::move(reading);
        if (read) {
            page = std::move(read->bytes);
        } else if (short_of_resources(read.error())) {
            co_return unavailable_answer();
        }
    } catch (const std::exception&) {
        // The read task failed: the given page stands in.
    }
    co_return html_not_found(page ? std::move(*page) : std::string(missing_index_page));
}

asio::awaitable<HttpResponse> serve_static(const HttpRequest& request, const fs::path& folder,
                                           const asio::any_io_executor& blocking, std::string_view missing_index_page) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        HttpResponse refused{http::status::method_not_allowed, request.version()};
        refused.set(http::field::allow, "GET, HEAD");
        co_return refused;
    }
    const auto relative = relative_file_path(split_target(request.target()).path);
    if (relative) {
        auto reading = on_blocking(blocking, [folder, file = *relative] { return read_inside(folder, file); });
        auto found = co_await std::move(reading);
        if (found) {
            HttpResponse response{http::status::ok, request.version()};
            response.set(http::field::content_type, content_type_for(found->file));
            response.body() = std::move(found->bytes);
            co_return response;
        }
        if (short_of_resources(found.error())) co_return unavailable_answer();
    }
    co_return co_await serve_index_fallback(folder, blocking, missing_index_page);
}

}  // namespace vyr::http

#include "http/compression.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace vyr::http {
namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

constexpr std::size_t min_compressed_size = 32;

struct CodingRow {
    ContentCoding coding;
    std::string_view name;
};

// Preference among equally acceptable codings: brotli is the slowest of the four
// at every level (bench/dashboard_compression_bench), so it comes last.
constexpr std::array<CodingRow, 4> codings{{
    {ContentCoding::Zstd, "zstd"},
    {ContentCoding::Gzip, "gzip"},
    {ContentCoding::Deflate, "deflate"},
    {ContentCoding::Brotli, "br"},
}};

struct LevelRow {
    ContentCoding coding;
    std::size_t up_to;  // bytes of body
    int level;
};

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;
constexpr std::size_t any_size = std::numeric_limits<std::size_t>::max();
constexpr int zlib_default_level = 6;  // what Z_DEFAULT_COMPRESSION means

// The first row of the coding whose bound the body does not pass. Measured on
// dashboard JSON, each row keeps one body under about 30 ms on one core.
constexpr std::array<LevelRow, 12> levels{{
    {ContentCoding::Brotli, 64 * kib, 6},
    {ContentCoding::Brotli, 1 * mib, 5},
    {ContentCoding::Brotli, 16 * mib, 4},
    {ContentCoding::Brotli, any_size, 1},
    {ContentCoding::Gzip, 1 * mib, zlib_default_level},
    {ContentCoding::Gzip, 16 * mib, 3},
    {ContentCoding::Gzip, any_size, 1},
    {ContentCoding::Deflate, 1 * mib, zlib_default_level},
    {ContentCoding::Deflate, 16 * mib, 3},
    {ContentCoding::Deflate, any_size, 1},
    {ContentCoding::Zstd, 16 * mib, ZSTD_CLEVEL_DEFAULT},
    {ContentCoding::Zstd, any_size, 1},
}};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// A quality value in thousandths: "0", "0.5", "1", "1.000"; nullopt when malformed.
[[nodiscard]] std::optional<int> parse_quality(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (const char c : text.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

struct Accepted {
    std::array<std::optional<int>, codings.size()> named{};
    std::optional<int> any;
};

Accepted parse_accept_encoding(std::string_view header) {
    Accepted accepted;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        const std::size_t semicolon = item.find(';');
        const std::string_view token = trim(item.substr(0, semicolon));
        int quality = 1000;
        if (semicolon != std::string_view::npos) {
            const std::string_view parameter = trim(item.substr(semicolon + 1));
            if (parameter.size() < 2 || !(parameter[0] == 'q' || parameter[0] == 'Q') || parameter[1] != '=') {
                continue;
            }
            const auto q = parse_quality(trim(parameter.substr(2)));
            if (!q) continue;
            quality = *q;
        }
        if (token == "*") {
            accepted.any = quality;
            continue;
        }
        for (std::size_t i = 0; i < codings.size(); ++i) {
            if (iequals(token, codings[i].name)) accepted.named[i] = quality;
        }
    }
    return accepted;
}

[[nodiscard]] std::expected<std::string, std::string> zlib_encode(std::string_view body, int window_bits, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::string(stream.msg != nullptr ? stream.msg : "deflateInit2 failed"));
    }
    std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&stream, &deflateEnd);
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(body.size())) + 32);
    // The whole body goes in at once; deflateBound leaves room for all of it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    if (rc != Z_STREAM_END) {
        return std::unexpected(std::string(stream.msg != nullptr ? stream.msg : "deflate did not finish"));
    }
    out.resize(stream.total_out);
    return out;
}

[[nodiscard]] std::expected<std::string, std::string> brotli_encode(std::string_view body, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    if (size == 0) return std::unexpected(std::string("input too large for brotli"));
    std::string out(size, '\0');
    if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, body.size(),
                              reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        return std::unexpected(std::string("brotli compression failed"));
    }
    out.resize(size);
    return out;
}

[[nodiscard]] std::expected<std::string, std::string> zstd_encode(std::string_view body, int wanted_level) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context) return std::unexpected(std::string("cannot create a zstd context"));
    const int level = std::clamp(wanted_level, ZSTD_minCLevel(), ZSTD_maxCLevel());
    if (const std::size_t rc = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
        ZSTD_isError(rc)) {
        return std::unexpected(std::string(ZSTD_getErrorName(rc)));
    }
    std::string out(ZSTD_compressBound(body.size()), '\0');
    ZSTD_inBuffer input{body.data(), body.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    for (;;) {
        const std::size_t remaining = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        if (ZSTD_isError(remaining)) return std::unexpected(std::string(ZSTD_getErrorName(remaining)));
        if (remaining == 0) break;
        if (output.pos == output.size) {
            out.resize(out.size() + remaining);
            output.dst = out.data();
            output.size = out.size();
        }
    }
    out.resize(output.pos);
    return out;
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
    for (const CodingRow& row : codings) {
        if (row.coding == coding) return row.name;
    }
    return "identity";
}

ContentCoding choose_coding(std::string_view accept_encoding) {
    const Accepted accepted = parse_accept_encoding(accept_encoding);
    ContentCoding best = ContentCoding::Identity;
    int best_quality = 0;
    for (std::size_t i = 0; i < codings.size(); ++i) {
        const int quality = accepted.named[i].value_or(accepted.any.value_or(0));
        if (quality > best_quality) {
            best = codings[i].coding;
            best_quality = quality;
        }
    }
    return best;
}

bool worth_compressing(std::string_view content_type, std::size_t body_size) {
    if (body_size < min_compressed_size) return false;
    if (starts_with_ignoring_case(content_type, "application/grpc")) return false;
    if (starts_with_ignoring_case(content_type, "text/event-stream")) return false;
    if (starts_with_ignoring_case(content_type, "image/")) return iequals(content_type, "image/svg+xml");
    return true;
}

int coding_level(ContentCoding coding, std::size_t body_size) {
    for (const LevelRow& row : levels) {
        if (row.coding == coding && body_size <= row.up_to) return row.level;
    }
    return 0;  // identity: no level
}

std::expected<std::string, std::string> encode_body(ContentCoding coding, std::string_view body) {
    if (body.size() > std::numeric_limits<uInt>::max() / 2 &&
        (coding == ContentCoding::Gzip || coding == ContentCoding::Deflate)) {
        return std::unexpected(std::string("body too large for one zlib pass"));
    }
    const int level = coding_level(coding, body.size());
    switch (coding) {
        case ContentCoding::Gzip:
            return zlib_encode(body, 15 + 16, level);
        case ContentCoding::Deflate:
            return zlib_encode(body, 15, level);
        case ContentCoding::Brotli:
            return brotli_encode(body, level);
        case ContentCoding::Zstd:
            return zstd_encode(body, level);
        case ContentCoding::Identity:
            break;
    }
    return std::string(body);
}

bool will_compress(ContentCoding coding, const HttpResponse& response) {
    return coding != ContentCoding::Identity && response.count(http::field::content_encoding) == 0 &&
           worth_compressing(response[http::field::content_type], response.body().size());
}

void set_encoded_body(ContentCoding coding, HttpResponse& response, std::string encoded) {
    response.body() = std::move(encoded);
    response.set(http::field::content_encoding, coding_name(coding));
    response.erase(http::field::content_length);
}

void compress_response(ContentCoding coding, HttpResponse& response) {
    if (!will_compress(coding, response)) return;
    auto encoded = encode_body(coding, response.body());
    if (encoded) set_encoded_body(coding, response, std::move(*encoded));
}

}  // namespace vyr::http

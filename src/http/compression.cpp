#include "http/compression.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <brotli/encode.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createCCtx_advanced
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

// Input goes to the codecs in pieces of this size, with a look at the stop flag
// between them: a few milliseconds of work at the levels used for large bodies.
constexpr std::size_t piece_size = 1 * mib;

const std::string stopped_text = "compression abandoned";

bool stop_asked(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// The codecs' blocks, through allocate_storage: the large ones (brotli's ring buffer and
// output, zstd's workspace) are mappings of their own, unmapped when freed. The codecs
// free without a size, so each block starts with its own.
constexpr std::size_t block_header = alignof(std::max_align_t);

void* allocate_codec_block(void* /*opaque*/, std::size_t bytes) noexcept {
    if (bytes > std::numeric_limits<std::size_t>::max() - block_header) return nullptr;
    std::size_t held = bytes + block_header;
    try {
        auto* block = static_cast<char*>(allocate_storage(held));
        std::memcpy(block, &held, sizeof held);
        return block + block_header;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void free_codec_block(void* /*opaque*/, void* address) noexcept {
    if (address == nullptr) return;
    char* block = static_cast<char*>(address) - block_header;
    std::size_t held = 0;
    std::memcpy(&held, block, sizeof held);
    free_storage(block, held);
}

// zlib's own blocks are all well under the mapping threshold; its output is mapped.
[[nodiscard]] std::expected<MappedBuffer, std::string> zlib_encode(std::string_view body, int window_bits, int level,
                                                                   const std::atomic<bool>* stop) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::string(stream.msg != nullptr ? stream.msg : "deflateInit2 failed"));
    }
    std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&stream, &deflateEnd);
    MappedBuffer out;
    for (;;) {
        const std::size_t piece = std::min(body.size(), piece_size);
        const bool last = piece == body.size();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        stream.avail_in = static_cast<uInt>(piece);
        body.remove_prefix(piece);
        int rc = Z_OK;
        do {
            char* room = out.room(64 * 1024);
            const uInt offered =
                static_cast<uInt>(std::min<std::size_t>(out.capacity() - out.size(), std::numeric_limits<uInt>::max()));
            stream.next_out = reinterpret_cast<Bytef*>(room);
            stream.avail_out = offered;
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.commit(offered - stream.avail_out);
            if (rc == Z_STREAM_ERROR) {
                return std::unexpected(std::string(stream.msg != nullptr ? stream.msg : "deflate failed"));
            }
        } while (stream.avail_out == 0 || (last && rc != Z_STREAM_END));
        if (last) break;
        if (stop_asked(stop)) return std::unexpected(stopped_text);
    }
    return out;
}

[[nodiscard]] std::expected<MappedBuffer, std::string> brotli_encode(std::string_view body, int quality,
                                                                     const std::atomic<bool>* stop) {
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
        BrotliEncoderCreateInstance(&allocate_codec_block, &free_codec_block, nullptr), &BrotliEncoderDestroyInstance);
    if (!state) return std::unexpected(std::string("cannot create a brotli encoder"));
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, BROTLI_DEFAULT_MODE);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), 1u << 30)));
    MappedBuffer out;
    for (;;) {
        const std::size_t piece = std::min(body.size(), piece_size);
        const bool last = piece == body.size();
        std::size_t available_in = piece;
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
        body.remove_prefix(piece);
        const BrotliEncoderOperation operation = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            std::size_t available_out = 0;
            if (BrotliEncoderCompressStream(state.get(), operation, &available_in, &next_in, &available_out, nullptr,
                                            nullptr) == BROTLI_FALSE) {
                return std::unexpected(std::string("brotli compression failed"));
            }
            std::size_t produced = 0;
            const std::uint8_t* output = BrotliEncoderTakeOutput(state.get(), &produced);
            out.append({reinterpret_cast<const char*>(output), produced});
        } while (available_in > 0 || BrotliEncoderHasMoreOutput(state.get()) == BROTLI_TRUE ||
                 (last && BrotliEncoderIsFinished(state.get()) == BROTLI_FALSE));
        if (last) break;
        if (stop_asked(stop)) return std::unexpected(stopped_text);
    }
    return out;
}

[[nodiscard]] std::expected<MappedBuffer, std::string> zstd_encode(std::string_view body, int wanted_level,
                                                                   const std::atomic<bool>* stop) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(
        ZSTD_createCCtx_advanced({&allocate_codec_block, &free_codec_block, nullptr}), &ZSTD_freeCCtx);
    if (!context) return std::unexpected(std::string("cannot create a zstd context"));
    const int level = std::clamp(wanted_level, ZSTD_minCLevel(), ZSTD_maxCLevel());
    if (const std::size_t rc = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
        ZSTD_isError(rc)) {
        return std::unexpected(std::string(ZSTD_getErrorName(rc)));
    }
    ZSTD_CCtx_setPledgedSrcSize(context.get(), body.size());
    MappedBuffer out;
    for (;;) {
        const std::size_t piece = std::min(body.size(), piece_size);
        const bool last = piece == body.size();
        ZSTD_inBuffer input{body.data(), piece, 0};
        body.remove_prefix(piece);
        for (;;) {
            char* room = out.room(ZSTD_CStreamOutSize());
            ZSTD_outBuffer output{room, out.capacity() - out.size(), 0};
            const std::size_t remaining =
                ZSTD_compressStream2(context.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(remaining)) return std::unexpected(std::string(ZSTD_getErrorName(remaining)));
            out.commit(output.pos);
            if (last ? remaining == 0 : input.pos == input.size) break;
        }
        if (last) break;
        if (stop_asked(stop)) return std::unexpected(stopped_text);
    }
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

std::expected<MappedBuffer, std::string> encode_body(ContentCoding coding, std::string_view body,
                                                     const std::atomic<bool>* stop) {
    const int level = coding_level(coding, body.size());
    switch (coding) {
        case ContentCoding::Gzip:
            return zlib_encode(body, 15 + 16, level, stop);
        case ContentCoding::Deflate:
            return zlib_encode(body, 15, level, stop);
        case ContentCoding::Brotli:
            return brotli_encode(body, level, stop);
        case ContentCoding::Zstd:
            return zstd_encode(body, level, stop);
        case ContentCoding::Identity:
            break;
    }
    return MappedBuffer(body);
}

bool will_compress(ContentCoding coding, const HttpResponse& response) {
    return coding != ContentCoding::Identity && response.count(http::field::content_encoding) == 0 &&
           worth_compressing(response[http::field::content_type], response.body().size());
}

void set_encoded_body(ContentCoding coding, HttpResponse& response, MappedBuffer encoded) {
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

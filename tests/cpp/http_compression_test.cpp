/*
 * Tests the HTTP compression layer: choosing a content coding from an Accept-Encoding value,
 * deciding which bodies are worth compressing, and encoding bodies with each codec. It also covers
 * picking levels by body size and applying all of this to a response. The local decode helper
 * reverses encode_body with each codec's reference library, so every round trip compares the
 * output with the original body. The large-body test passes an atomic stop flag to encode_body,
 * which must fail with "compression abandoned" when the flag is true, unless the body fits in one
 * piece.
 */
#include <gtest/gtest.h>
#include <brotli/decode.h>
#include <zstd.h>

#include <atomic>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "http/compression.hpp"
#include "zlib_decode.hpp"

namespace vyr::http {
namespace {

namespace http = boost::beast::http;

// Reverses each coding so tests can compare against the input. Brotli and Zstd decode in one call
// into a buffer sized up front. Identity, and any coding not listed, returns the bytes unchanged.
std::string decode(ContentCoding coding, std::string_view compressed) {
    switch (coding) {
        case ContentCoding::Gzip:
            // 15 + 16 and plain 15 follow zlib's window-bits convention, where adding 16 selects
            // the gzip wrapper instead of the zlib one.
            return inflate_with(compressed, 15 + 16);
        case ContentCoding::Deflate:
            return inflate_with(compressed, 15);
        case ContentCoding::Brotli: {
            // A fixed 8 MiB output buffer, large enough for the 3 MiB body of the large test.
            // BrotliDecoderDecompress overwrites size with the bytes it actually wrote, so the
            // resize trims the buffer to the decoded length.
            std::string out(8 << 20, '\0');
            std::size_t size = out.size();
            EXPECT_EQ(BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                              &size, reinterpret_cast<std::uint8_t*>(out.data())),
                      BROTLI_DECODER_RESULT_SUCCESS);
            out.resize(size);
            return out;
        }
        case ContentCoding::Zstd: {
            // The output is sized from the content size stored in the frame header. For the empty
            // body this is 0, giving an empty string.
            std::string out(ZSTD_getFrameContentSize(compressed.data(), compressed.size()), '\0');
            const std::size_t size = ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
            EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
            out.resize(size);
            return out;
        }
        case ContentCoding::Identity:
            break;
    }
    return std::string(compressed);
}

struct ChoiceCase {
    std::string_view accept;
    ContentCoding chosen;
};

// In these cases, equal qualities fall back to the order zstd, then gzip, then br or deflate. For
// example, "gzip, deflate, br" picks gzip, and "zstd;q=0, *" rules out zstd, so gzip wins. Names
// match case-insensitively. Entries with q above 1, an unknown parameter or an unknown coding
// yield Identity.
TEST(HttpCompression, ChoosesByQualityThenByPreference) {
    const ChoiceCase cases[] = {
        {"", ContentCoding::Identity},
        {"identity", ContentCoding::Identity},
        {"gzip", ContentCoding::Gzip},
        {"GZip", ContentCoding::Gzip},
        {"deflate", ContentCoding::Deflate},
        {"br", ContentCoding::Brotli},
        {"zstd", ContentCoding::Zstd},
        {"gzip, deflate, br, zstd", ContentCoding::Zstd},
        {"gzip, deflate, br", ContentCoding::Gzip},
        {"gzip;q=0", ContentCoding::Identity},
        {"deflate, gzip;q=0.5", ContentCoding::Deflate},
        {"br;q=1.0, gzip;q=0.9", ContentCoding::Brotli},
        {"gzip ; q=0.2 , br ; q=0.3", ContentCoding::Brotli},
        {"*", ContentCoding::Zstd},
        {"*;q=0.5, gzip", ContentCoding::Gzip},
        {"zstd;q=0, *", ContentCoding::Gzip},
        {"gzip;q=1.5", ContentCoding::Identity},
        {"gzip;level=1", ContentCoding::Identity},
        {"compress, x-unknown", ContentCoding::Identity},
    };
    for (const ChoiceCase& c : cases) {
        EXPECT_EQ(choose_coding(c.accept), c.chosen) << c.accept;
    }
}

// The size threshold is 32 bytes: 31 is refused and 32 accepted. An empty content type counts as
// compressible. image/svg+xml passes only without a parameter, while text/plain passes with a
// charset.
TEST(HttpCompression, SizeAndContentTypeRules) {
    EXPECT_FALSE(worth_compressing("application/json", 31));
    EXPECT_TRUE(worth_compressing("application/json", 32));
    EXPECT_TRUE(worth_compressing("", 32));
    EXPECT_TRUE(worth_compressing("text/plain; charset=utf-8", 100));
    EXPECT_FALSE(worth_compressing("application/grpc+proto", 100));
    EXPECT_FALSE(worth_compressing("text/event-stream", 100));
    EXPECT_FALSE(worth_compressing("image/png", 100));
    EXPECT_TRUE(worth_compressing("image/svg+xml", 100));
    EXPECT_FALSE(worth_compressing("image/svg+xml; charset=utf-8", 100));
}

TEST(HttpCompression, EveryCodingRoundTrips) {
    std::string body;
    // 500 records with a repeated shape, so every codec must shrink the body.
    for (int i = 0; i < 500; ++i) body += "{\"timestamp\":" + std::to_string(1700000000 + i) + ",\"equity\":100000.0},";
    for (const ContentCoding coding :
         {ContentCoding::Gzip, ContentCoding::Deflate, ContentCoding::Brotli, ContentCoding::Zstd}) {
        SCOPED_TRACE(std::string(coding_name(coding)));
        const auto encoded = encode_body(coding, body);
        ASSERT_TRUE(encoded.has_value()) << encoded.error();
        EXPECT_LT(encoded->size(), body.size());
        EXPECT_EQ(decode(coding, *encoded), body);
    }
    // An empty body still has to encode to a valid zstd frame that decodes to nothing.
    const auto empty = encode_body(ContentCoding::Zstd, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(decode(ContentCoding::Zstd, *empty), "");
}

// Large bodies go to the codecs in pieces, with a look at the stop flag between them.
TEST(HttpCompression, LargeBodiesRoundTripAndStopWhenAsked) {
    std::string body;
    // Grows the body past 3 MiB so that it must reach the codecs in more than one piece.
    for (int i = 0; body.size() < 3 * 1024 * 1024 + 17; ++i) {
        body += "{\"trade_id\":" + std::to_string(i) + ",\"pnl\":" + std::to_string(i % 977 - 400) + ".25},";
    }
    const std::atomic<bool> running{false};
    const std::atomic<bool> stopping{true};
    for (const ContentCoding coding :
         {ContentCoding::Gzip, ContentCoding::Deflate, ContentCoding::Brotli, ContentCoding::Zstd}) {
        SCOPED_TRACE(std::string(coding_name(coding)));
        const auto encoded = encode_body(coding, body, &running);
        ASSERT_TRUE(encoded.has_value()) << encoded.error();
        // A 4:1 ratio is expected on this repetitive data for each coding.
        EXPECT_LT(encoded->size(), body.size() / 4);
        EXPECT_EQ(decode(coding, *encoded), body);
        const auto stopped = encode_body(coding, body, &stopping);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), "compression abandoned");
        // A body of one piece is finished whatever the flag says.
        const auto small = encode_body(coding, "{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6}", &stopping);
        ASSERT_TRUE(small.has_value());
    }
}

TEST(HttpCompression, LevelsDropAsBodiesGrow) {
    for (const ContentCoding coding :
         {ContentCoding::Gzip, ContentCoding::Deflate, ContentCoding::Brotli, ContentCoding::Zstd}) {
        SCOPED_TRACE(std::string(coding_name(coding)));
        int previous = coding_level(coding, 0);
        // Sizes double from 1 KiB to 2^34 bytes. At each step the level may only stay the same or
        // drop, and it never goes below 1.
        for (std::size_t size = 1024; size <= (std::size_t{1} << 34); size *= 2) {
            const int level = coding_level(coding, size);
            EXPECT_LE(level, previous) << size;
            EXPECT_GE(level, 1) << size;
            previous = level;
        }
    }
    // Brotli's slowest qualities spend seconds on a dashboard of a megabyte or two.
    EXPECT_LT(coding_level(ContentCoding::Brotli, 1500 * 1024), 9);
    EXPECT_LT(coding_level(ContentCoding::Brotli, 256 * 1024 * 1024), coding_level(ContentCoding::Brotli, 1024));
    EXPECT_LT(coding_level(ContentCoding::Gzip, 256 * 1024 * 1024), coding_level(ContentCoding::Gzip, 1024));
}

TEST(HttpCompression, ResponseLayer) {
    const std::string body(100, 'x');
    auto response_with = [&](std::string_view type, std::string_view content) {
        // 11 is HTTP/1.1 in Beast's version encoding.
        HttpResponse response{http::status::ok, 11};
        if (!type.empty()) response.set(http::field::content_type, type);
        response.body() = std::string(content);
        return response;
    };

    HttpResponse json = response_with("application/json", body);
    EXPECT_TRUE(will_compress(ContentCoding::Brotli, json));
    compress_response(ContentCoding::Brotli, json);
    EXPECT_EQ(json[http::field::content_encoding], "br");
    EXPECT_EQ(decode(ContentCoding::Brotli, json.body()), body);

    // "{}" is 2 bytes, under the 32-byte threshold. The response is left without Content-Encoding
    // and its body is unchanged.
    HttpResponse small = response_with("application/json", "{}");
    compress_response(ContentCoding::Gzip, small);
    EXPECT_EQ(small.count(http::field::content_encoding), 0u);
    EXPECT_EQ(small.body(), "{}");

    HttpResponse image = response_with("image/png", body);
    EXPECT_FALSE(will_compress(ContentCoding::Gzip, image));
    compress_response(ContentCoding::Gzip, image);
    EXPECT_EQ(image.body(), body);

    HttpResponse plain = response_with("application/json", body);
    EXPECT_FALSE(will_compress(ContentCoding::Identity, plain));
    compress_response(ContentCoding::Identity, plain);
    EXPECT_EQ(plain.body(), body);

    // A body already carrying a Content-Encoding is never encoded a second time, and its header is
    // kept as it was.
    HttpResponse encoded = response_with("application/json", body);
    encoded.set(http::field::content_encoding, "zstd");
    compress_response(ContentCoding::Gzip, encoded);
    EXPECT_EQ(encoded[http::field::content_encoding], "zstd");
    EXPECT_EQ(encoded.body(), body);
}

}  // namespace
}  // namespace vyr::http

// The compression of answers: choosing a content coding from the
// request's Accept-Encoding, and the codecs (zlib, brotli and zstd), whose level
// drops as the body grows so that no body costs more than tens of milliseconds.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/mapped_buffer.hpp"
#include "http/message.hpp"

namespace vyr::http {

enum class ContentCoding { Identity, Gzip, Deflate, Brotli, Zstd };

// The coding's token in Content-Encoding ("gzip", "deflate", "br", "zstd"; "identity").
[[nodiscard]] std::string_view coding_name(ContentCoding coding);

// The supported coding with the highest quality value in an Accept-Encoding
// header ("*" covers codings not named; q=0 refuses); Identity when none is acceptable.
[[nodiscard]] ContentCoding choose_coding(std::string_view accept_encoding);

// Bodies under 32 bytes, gRPC, event streams and images other than SVG stay as they are.
[[nodiscard]] bool worth_compressing(std::string_view content_type, std::size_t body_size);

// The codec's level for a body of this size: its default for small bodies, lower
// for larger ones (brotli 11 would spend seconds on a megabyte).
[[nodiscard]] int coding_level(ContentCoding coding, std::size_t body_size);

// The body encoded with the coding at coding_level; the error is the codec's
// message, or "compression abandoned" when `stop` was set while it ran. The codecs'
// large blocks and the encoded body are mappings of their own (MappedBuffer), so they
// go back to the system when freed.
[[nodiscard]] std::expected<MappedBuffer, std::string> encode_body(ContentCoding coding, std::string_view body,
                                                                   const std::atomic<bool>* stop = nullptr);

// Whether compress_response would encode this answer with the coding.
[[nodiscard]] bool will_compress(ContentCoding coding, const HttpResponse& response);

// Compresses the answer's body in place with the coding when the answer
// qualifies, and sets Content-Encoding.
void compress_response(ContentCoding coding, HttpResponse& response);

// Puts a body encoded with the coding into the answer, with its Content-Encoding.
void set_encoded_body(ContentCoding coding, HttpResponse& response, MappedBuffer encoded);

}  // namespace vyr::http

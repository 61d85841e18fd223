// The compression layer of the API answers: choosing a content coding from the
// request's Accept-Encoding, and the codecs (zlib, brotli and zstd at their
// default levels).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "dashboard/http_message.hpp"

namespace vyr::dashboard {

enum class ContentCoding { Identity, Gzip, Deflate, Brotli, Zstd };

// The coding's token in Content-Encoding ("gzip", "deflate", "br", "zstd"; "identity").
std::string_view coding_name(ContentCoding coding);

// The supported coding with the highest quality value in an Accept-Encoding
// header ("*" covers codings not named; q=0 refuses); Identity when none is acceptable.
ContentCoding choose_coding(std::string_view accept_encoding);

// Bodies under 32 bytes, gRPC, event streams and images other than SVG stay as they are.
bool worth_compressing(std::string_view content_type, std::size_t body_size);

// The body encoded with the coding; the error is the codec's message.
std::expected<std::string, std::string> encode_body(ContentCoding coding, std::string_view body);

// Compresses the answer's body in place when the request accepts a coding and
// the answer qualifies; sets Content-Encoding and Vary.
void compress_response(std::string_view accept_encoding, HttpResponse& response);

}  // namespace vyr::dashboard

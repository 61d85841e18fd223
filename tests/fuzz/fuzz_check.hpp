// Checks shared by the fuzz targets: a failed invariant aborts, so both libFuzzer
// and the replay runs report it with the input that broke it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_error.hpp"

namespace vyr::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// A reading error points inside the text and has the " at line " form.
inline void check_json_error(const json::JsonError& e, std::string_view text) {
    check(e.offset <= text.size());
    check(e.line >= 1);
    check(e.message().find(" at line ") != std::string::npos);
}

// Same value to the bit: NaN equals itself, 0.0 and -0.0 differ.
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Whether every byte sequence in text is well-formed UTF-8.
inline bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (c < low || c > high) : (c & 0xC0u) != 0x80u) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace vyr::fuzz

/*
 * Checks, decodes and repairs UTF-8 text. Validation and decoding share lead_of, which gives each
 * sequence's length and the narrowed range of its second byte, so both reject overlongs,
 * surrogates and points above U+10FFFF the same way. lossy_utf8 returns valid input as it is, and
 * otherwise decodes with U+FFFD substitution and re-encodes.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vyr {
namespace {

constexpr char32_t replacement = 0xFFFD;

// A lead byte's sequence length and the allowed range of the second byte (no
// overlongs, surrogates or points above U+10FFFF); length 0 for a byte that
// cannot start a sequence.
struct Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr Lead lead_of(unsigned char b) noexcept {
    Lead lead;
    if (b >= 0xC2 && b <= 0xDF) {
        lead.length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        lead.length = 3;
        // E0 needs a second byte of at least A0, or the point would fit in two bytes; ED stops at
        // 9F so U+D800 and above (surrogates) are excluded.
        if (b == 0xE0) lead.low = 0xA0;
        if (b == 0xED) lead.high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        lead.length = 4;
        // F0 needs at least 90, or the point would fit in three bytes; F4 stops at 8F so nothing
        // passes U+10FFFF.
        if (b == 0xF0) lead.low = 0x90;
        if (b == 0xF4) lead.high = 0x8F;
    }
    return lead;
}

bool continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
}

}  // namespace

bool is_ascii(std::string_view bytes) noexcept {
    std::uint64_t seen = 0;  // every byte's bits, eight bytes at a time
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        seen |= word;
    }
    for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
    // Any byte with its top bit set leaves a bit in one of the eight high positions of seen.
    return (seen & 0x8080808080808080ull) == 0;
}

bool is_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes are skipped at once; a chunk with any high bit falls through to the
        // byte checks.
        if (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Lead lead = lead_of(*p);
        // A sequence that would run past the end is invalid here, not repaired.
        if (lead.length == 0 || static_cast<std::size_t>(end - p) < lead.length) return false;
        if (!continuation(p[1], lead.low, lead.high)) return false;
        for (std::size_t k = 2; k < lead.length; ++k) {
            if (!continuation(p[k])) return false;
        }
        p += lead.length;
    }
    return true;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char first = at(i);
        if (first < 0x80) {
            out.push_back(first);
            ++i;
            continue;
        }
        const Lead lead = lead_of(first);
        if (lead.length == 0) {
            out.push_back(replacement);
            ++i;
            continue;
        }
        // Keeps the lead's payload bits: for the three-byte lead E2, the mask 0xFF >> 4 = 0x0F
        // leaves 2.
        char32_t point = first & (0xFFu >> (lead.length + 1));
        std::size_t k = 1;
        for (; k < lead.length && i + k < n; ++k) {
            const unsigned char b = at(i + k);
            if (!(k == 1 ? continuation(b, lead.low, lead.high) : continuation(b))) break;
            point = (point << 6) | (b & 0x3Fu);
        }
        // A cut-short sequence yields one U+FFFD, and the byte that broke it is read again as a
        // new start: E2 82 41 gives U+FFFD then 'A'.
        out.push_back(k == lead.length ? point : replacement);
        i += k;
    }
    return out;
}

std::string encode_utf8(std::u32string_view points) {
    std::string out;
    // One byte per point is the least each can take.
    out.reserve(points.size());
    for (const char32_t c : points) {
        append_utf8(out, c);
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_utf8(bytes)) return std::string(bytes);
    return encode_utf8(decode_utf8(bytes));
}

}  // namespace vyr

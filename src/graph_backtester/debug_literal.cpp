#include "graph_backtester/debug_literal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace vyr::graph {
namespace {

// Code point ranges written as \u{...}: controls, non-ASCII spaces, line and
// paragraph separators, format characters, private use, noncharacters.
constexpr std::array<std::pair<char32_t, char32_t>, 33> escaped_ranges{{
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
    {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
}};

bool escaped(char32_t c) noexcept {
    // A linear scan of the range table; a character outside every range is printed as itself.
    return std::ranges::any_of(escaped_ranges, [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Decodes one UTF-8 sequence at text[i]; a malformed one gives U+FFFD and one byte.
char32_t decode(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t length = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        c = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        c = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        c = b0 & 0x07u;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text yields U+FFFD and consumes only its lead byte, so
    // decoding resumes at the next byte.
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0u) != 0x80u) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3Fu);
    }
    // Three- and four-byte forms of smaller code points, values above U+10FFFF from an F4 lead,
    // and UTF-16 surrogates are all rejected, again moving on by one byte.
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return c;
}

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && ((c >> shift) & 0xFu) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xFu];
    out += '}';
}

}  // namespace

void append_debug_literal(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = decode(text, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        // Only a one-byte U+FFFD from a byte at or above 0x80 is malformed input and gets escaped;
        // a real U+FFFD in the text spans three bytes and is copied as written.
        if (escaped(c) || (c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)) {
            append_hex_escape(out, c);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += '"';
}

std::string debug_variant(std::string_view name, std::string_view text) {
    std::string out(name);
    out += '(';
    append_debug_literal(out, text);
    out += ')';
    return out;
}

}  // namespace vyr::graph

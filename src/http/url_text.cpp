#include "http/url_text.hpp"

#include <optional>

#include <boost/beast/core/string.hpp>

#include "common/utf8.hpp"

namespace vyr::http {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
}

[[nodiscard]] std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (no overlongs, surrogates or > U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        char32_t point = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0Fu;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07u;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out.push_back(replacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < length && i + k < n; ++k) {
            const unsigned char b = at(i + k);
            if (!(k == 1 ? continuation(b, low, high) : continuation(b))) break;
            point = (point << 6) | (b & 0x3Fu);
        }
        if (k == length) {
            out.push_back(point);
        } else {
            out.push_back(replacement);
        }
        i += k;
    }
    return out;
}

std::string encode_utf8(std::u32string_view points) {
    std::string out;
    out.reserve(points.size());
    for (const char32_t c : points) {
        append_utf8(out, c);
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return encode_utf8(decode_utf8(bytes));
    }
    return std::string(bytes);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto high = hex_digit(text[i + 1]);
            const auto low = hex_digit(text[i + 2]);
            if (high && low) {
                out.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<FormField> form_fields(std::string_view query) {
    auto decode = [](std::string_view part) {
        std::string spaced(part);
        for (char& c : spaced) {
            if (c == '+') c = ' ';
        }
        return lossy_utf8(percent_decode(spaced));
    };
    std::vector<FormField> fields;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            fields.push_back({decode(pair), std::string()});
        } else {
            fields.push_back({decode(pair.substr(0, eq)), decode(pair.substr(eq + 1))});
        }
    }
    return fields;
}

RequestTarget split_target(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
    std::size_t scheme_end = 0;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (boost::beast::iequals(target.substr(0, scheme.size()), scheme)) scheme_end = scheme.size();
    }
    if (scheme_end == 0) return std::nullopt;
    const std::string_view rest = target.substr(scheme_end);
    const std::size_t end = rest.find_first_of("/?");
    AbsoluteTarget split{rest.substr(0, end), std::string()};
    if (end == std::string_view::npos) {
        split.origin_form = "/";
    } else {
        if (rest[end] == '?') split.origin_form = "/";
        split.origin_form += rest.substr(end);
    }
    return split;
}

}  // namespace vyr::http

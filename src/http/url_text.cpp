#include "http/url_text.hpp"

#include <optional>

#include <boost/beast/core/string.hpp>

#include "common/utf8.hpp"

namespace vyr::http {
namespace {

[[nodiscard]] std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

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

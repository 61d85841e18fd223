/*
 * Escapes a string for JSON in one pass. Each stretch of bytes that needs no escape is copied with
 * a single append, and an escape is written only where the table marks the byte.
 */
#include "common/json_writer.hpp"

#include <array>

namespace vyr::json {
namespace {

// For each byte: 0 when written unchanged, else the letter after the
// backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const char e = escape_table[c];
        if (e == 0) [[likely]] continue;
        // Flushes the stretch since run that needed no escape, so bytes are not appended one at a
        // time; the loop leaves the final stretch to the append after it.
        out.append(run, p);
        if (e == 'u') {
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, 6);
        } else {
            const char pair[2] = {'\\', e};
            out.append(pair, 2);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

}  // namespace vyr::json

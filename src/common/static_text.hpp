// Text built at compile time: Write(put) calls put(std::string_view) with the pieces in
// order; the text is kept in static storage, a NUL after it.
//
//   constexpr std::string_view header = static_text<[](auto put) { put("a"); put(",b"); }>;
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vyr {

namespace static_text_detail {

// The pieces written into out when it is given; their length either way.
template <auto Write>
constexpr std::size_t write(char* out) {
    std::size_t at = 0;
    Write([&](std::string_view piece) {
        for (const char c : piece) {
            if (out != nullptr) out[at] = c;
            ++at;
        }
    });
    return at;
}

template <auto Write>
inline constexpr auto text = [] {
    std::array<char, write<Write>(nullptr) + 1> out{};
    write<Write>(out.data());
    return out;
}();

}  // namespace static_text_detail

template <auto Write>
inline constexpr std::string_view static_text{static_text_detail::text<Write>.data(),
                                              static_text_detail::text<Write>.size() - 1};

}  // namespace vyr

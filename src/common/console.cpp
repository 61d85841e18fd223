/*
 * Writes text, or text plus a newline, to C stdout and flushes stdout after every call.
 */
#include "common/console.hpp"

#include <cstdio>

namespace vyr::console {

void write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace vyr::console

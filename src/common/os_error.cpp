/*
 * Renders errno values as the system's message followed by the number in parentheses.
 */
#include "common/os_error.hpp"

#include <cstring>

namespace vyr {

std::string os_error_message(int code) {
    char buffer[256];
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

std::string os_error_text(int code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) {
    // Only these categories carry errno values, so only they get the number appended.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

}  // namespace vyr

// Texts of operating-system errors.
#pragma once

#include <string>
#include <system_error>

namespace vyr {

// The system's message for an errno value: "No such file or directory".
[[nodiscard]] std::string os_error_message(int code);

// The message with its number: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int code);

// os_error_text for an error of the system's or the generic category; other errors by message alone.
[[nodiscard]] std::string os_error_text(const std::error_code& error);

}  // namespace vyr

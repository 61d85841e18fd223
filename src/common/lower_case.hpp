// Full Unicode lower-casing of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace vyr {

// The text in lower case by the full mappings (several code points where the
// database says so, and the final form of capital sigma at the end of a word).
// Ill-formed UTF-8 is read as U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace vyr

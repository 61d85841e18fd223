// Whether this build runs under AddressSanitizer: then large buffers come from plain
// operator new, so that a use after free is still caught.
#pragma once

namespace vyr {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

}  // namespace vyr

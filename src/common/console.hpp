// Console output to the process's standard output (not Python's sys.stdout), flushed at once.
#pragma once

#include <string_view>

namespace vyr::console {

void write(std::string_view text);
void line(std::string_view text);

}  // namespace vyr::console

// Where the built web front end lies: "zadodo/dist" near the working directory,
// else beside the installed Python package (looked up by the bindings).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vyr::dashboard {

inline constexpr std::array<std::string_view, 4> web_folder_candidates{
    "zadodo/dist", "../zadodo/dist", "../../zadodo/dist", "./zadodo/dist"};

// The first candidate that is a directory (symbolic links followed), as written.
[[nodiscard]] std::optional<std::filesystem::path> find_relative_web_folder();

// "zadodo/dist" in the directory of a package's __init__ file, when it is a directory.
[[nodiscard]] std::optional<std::filesystem::path> web_folder_beside(const std::filesystem::path& package_file);

}  // namespace vyr::dashboard

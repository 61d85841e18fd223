/*
 * Finds the folder of the built web front end, either among fixed relative candidates tried in
 * order or as "zadodo/dist" beside a package file. Every check uses the non-throwing directory
 * test, so an unreadable path counts as absent.
 */
#include "dashboard/web_folder.hpp"

#include <system_error>

namespace vyr::dashboard {
namespace {

// With the error_code overload, a missing or inaccessible path yields false instead of throwing.
bool directory_at(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

std::optional<std::filesystem::path> find_relative_web_folder() {
    for (const std::string_view candidate : web_folder_candidates) {
        std::filesystem::path path(candidate);
        if (directory_at(path)) return path;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> web_folder_beside(const std::filesystem::path& package_file) {
    // An empty path and a bare root such as "/" have no directory worth searching beside them.
    if (package_file.empty() || package_file == package_file.root_path()) return std::nullopt;
    std::filesystem::path folder = package_file.parent_path() / "zadodo/dist";
    if (!directory_at(folder)) return std::nullopt;
    return folder;
}

}  // namespace vyr::dashboard

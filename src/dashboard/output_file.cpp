#include "dashboard/output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "common/os_error.hpp"

namespace vyr::dashboard {
namespace {

// The kernel's own limit on symbolic links followed in one lookup.
constexpr int max_link_hops = 40;
// Longest part of the target's name kept in the hidden name, so that it stays below NAME_MAX.
constexpr std::size_t max_name_in_temporary = 200;
constexpr int temporary_name_tries = 100;

struct FolderAndName {
    std::string folder;  // with its trailing '/', or empty for the working directory
    std::string name;
};

FolderAndName split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Files of the kernel's own file systems: the links under /proc/self/fd (and so /dev/stdout)
// stand for open files rather than names, and nothing there takes a new name.
bool in_kernel_file_system(const std::string& folder) {
    struct statfs fs {};
    if (::statfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return false;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

// The name a path finally stands for: symbolic links followed one at a time (a relative one
// against its link's folder) up to a name that is not a link or does not exist yet. None for
// a chain too long, a link that cannot be read, or one that stands for an open file.
std::optional<std::string> final_target(std::string path) {
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (in_kernel_file_system(split_path(path).folder)) return std::nullopt;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
        link.resize(static_cast<std::size_t>(n));
        path = link.front() == '/' ? std::move(link) : split_path(path).folder + link;
    }
    return std::nullopt;
}

std::string random_suffix() {
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
    std::string suffix(10, '\0');
    for (char& c : suffix) {
        c = letters[bits % letters.size()];
        bits /= letters.size();
    }
    return suffix;
}

// Repeats a system call that a signal interrupted, unless the check gives it up; the result
// is the call's, with errno EINTR when given up.
template <class Call>
auto repeated(InterruptCheck interrupted, Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        if (interrupted != nullptr && interrupted()) {
            errno = EINTR;
            return result;
        }
    }
}

// Opening a FIFO waits for its reader, so a signal caught before (while the text was made) is
// looked at first.
int open_in_place(const std::string& path, InterruptCheck interrupted) {
    if (interrupted != nullptr && interrupted()) {
        errno = EINTR;
        return -1;
    }
    return repeated(interrupted,
                    [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
}

// The folder refuses a new name although the file itself may still be writable.
bool folder_takes_no_new_name(int os_error) {
    return os_error == EACCES || os_error == EPERM || os_error == EROFS || os_error == ENAMETOOLONG;
}

}  // namespace

std::string FileWriteError::text() const {
    if (os_error == 0) {
        return "file name contained an unexpected NUL byte";
    }
    return os_error_text(os_error);
}

std::expected<OutputFile, FileWriteError> OutputFile::create(const std::string& path, InterruptCheck interrupted) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(FileWriteError{0});
    }
    const auto in_place = [&]() -> std::expected<OutputFile, FileWriteError> {
        const int fd = open_in_place(path, interrupted);
        if (fd < 0) return std::unexpected(FileWriteError{errno});
        return OutputFile(fd, {}, {}, interrupted);
    };

    std::optional<std::string> target = final_target(path);
    if (!target) return in_place();
    const FolderAndName parts = split_path(*target);
    if (parts.name.empty() || parts.name == "." || parts.name == ".." || in_kernel_file_system(parts.folder)) {
        return in_place();
    }

    struct stat old {};
    const bool exists = ::stat(target->c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return in_place();
    if (exists) {
        if (!S_ISREG(old.st_mode)) return in_place();
        // The same permission check a plain open for writing makes, without truncating.
        const int probe = ::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) {
            if (errno == ENXIO) return in_place();
            return std::unexpected(FileWriteError{errno});
        }
        const bool regular = ::fstat(probe, &old) == 0 && S_ISREG(old.st_mode);
        ::close(probe);
        if (!regular) return in_place();
    }

    const std::string stem = parts.folder + "." + parts.name.substr(0, max_name_in_temporary) + ".";
    for (int attempt = 0; attempt < temporary_name_tries; ++attempt) {
        std::string temporary = stem + random_suffix();
        const int fd = repeated(interrupted, [&] {
            return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        });
        if (fd < 0) {
            if (errno == EEXIST) continue;
            if (folder_takes_no_new_name(errno)) return in_place();
            return std::unexpected(FileWriteError{errno});
        }
        OutputFile file(fd, std::move(temporary), std::move(*target), interrupted);
        file.replaces_ = exists;
        if (exists) {
            struct stat fresh {};
            const bool same_owner =
                ::fstat(fd, &fresh) == 0 && fresh.st_uid == old.st_uid && fresh.st_gid == old.st_gid;
            if (!same_owner && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
                return in_place();  // the hidden file goes with `file`
            }
            // The old mode, then the truncation a plain write makes: the system drops from the new
            // file the bits it would drop from the old one, as the same writer of the same owner's file.
            if (::fchmod(fd, old.st_mode & 07777) != 0 || ::ftruncate(fd, 0) != 0) {
                return std::unexpected(FileWriteError{errno});
            }
        }
        return file;
    }
    return std::unexpected(FileWriteError{EEXIST});
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::exchange(other.target_, {})),
      interrupted_(other.interrupted_),
      replaces_(other.replaces_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<void, FileWriteError> OutputFile::fail(int os_error) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) ::unlink(std::exchange(temporary_, {}).c_str());
    return std::unexpected(FileWriteError{os_error});
}

std::expected<void, FileWriteError> OutputFile::write(std::string_view bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = repeated(interrupted_, [&] { return ::write(fd_, next, left); });
        if (n < 0) {
            return std::unexpected(FileWriteError{errno});
        }
        next += n;
        left -= static_cast<std::size_t>(n);
        // A signal after some bytes went out (into a pipe, say) ends the write short, not with EINTR.
        if (left > 0 && interrupted_ != nullptr && interrupted_()) {
            return std::unexpected(FileWriteError{EINTR});
        }
    }
    return {};
}

std::expected<void, FileWriteError> OutputFile::close() {
    // The new text is on disk before its name replaces an old file, so a crash leaves one or the other.
    if (replaces_ && ::fsync(fd_) != 0) {
        return fail(errno);
    }
    // Delayed write errors (a full disk on a network file system) surface at close.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        return fail(errno);
    }
    if (!temporary_.empty()) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            return fail(errno);
        }
        temporary_.clear();
    }
    return {};
}

std::expected<void, FileWriteError> write_whole_file(const std::string& path, std::string_view bytes,
                                                    InterruptCheck interrupted) {
    auto file = OutputFile::create(path, interrupted);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto written = file->write(bytes); !written) {
        return written;
    }
    return file->close();
}

}  // namespace vyr::dashboard

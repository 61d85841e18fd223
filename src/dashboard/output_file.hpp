// Files the exports write: a regular file is replaced whole or not at all.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vyr::dashboard {

// A file that could not be created or written.
struct FileWriteError {
    int os_error = 0;  // errno; 0 for a name that can never be a path
    // "No such file or directory (os error 2)", or the reason a name is refused.
    [[nodiscard]] std::string text() const;
};

// Asked whether a caught signal ends the file's writing: when a signal interrupted an open or
// write (of a FIFO, say), and before a file is opened in place (a FIFO's open waits for its
// reader). true gives the call up, which then fails with EINTR; false goes on. Without one
// every interrupted call is repeated.
using InterruptCheck = bool (*)();

// A file written in pieces and closed once.
//
// A regular file, or a name that does not exist yet, is written under a hidden name beside it
// and renamed over it by close(), so a failed write leaves the old file (or no file) and nothing
// else behind. A symbolic link is followed and the file it names is replaced; the link stays.
// A replaced file keeps its owner and the mode bits a plain truncating write keeps: all of them
// for a writer allowed to keep set-user-ID (root), else the system drops set-user-ID, and
// set-group-ID when group execute is set, as it would from the old file. A new file gets what
// a plain create gives. Anything else (a FIFO, a terminal, /dev/stdout), and a file whose folder
// takes no new name or whose owner cannot be kept, is truncated and written in place.
class OutputFile {
public:
    [[nodiscard]] static std::expected<OutputFile, FileWriteError> create(const std::string& path,
                                                                          InterruptCheck interrupted = nullptr);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    // A file never closed successfully is removed again when written under a hidden name.
    ~OutputFile();

    [[nodiscard]] std::expected<void, FileWriteError> write(std::string_view bytes);
    // Closes the file and puts it in place; a later write or close is not allowed.
    [[nodiscard]] std::expected<void, FileWriteError> close();

private:
    OutputFile(int fd, std::string temporary, std::string target, InterruptCheck interrupted) noexcept
        : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)), interrupted_(interrupted) {}
    [[nodiscard]] std::expected<void, FileWriteError> fail(int os_error);

    int fd_;
    std::string temporary_;  // the hidden name written, or empty when writing in place
    std::string target_;     // the name it is renamed to
    InterruptCheck interrupted_;
    bool replaces_ = false;  // an existing file is replaced: the new one is synced to disk first
};

// Writes bytes to path in one go, as an OutputFile.
[[nodiscard]] std::expected<void, FileWriteError> write_whole_file(const std::string& path, std::string_view bytes,
                                                                   InterruptCheck interrupted = nullptr);

}  // namespace vyr::dashboard

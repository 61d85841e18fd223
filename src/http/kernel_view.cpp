#include "http/kernel_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace vyr::http {
namespace {

// Whether the kernel's answer of `size` bytes holds the field at `offset` of `bytes` bytes.
constexpr bool holds(socklen_t size, std::size_t offset, std::size_t bytes) { return size >= offset + bytes; }

}  // namespace

std::optional<SentCounts> sent_counts(int descriptor, std::uint64_t written) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) size = 0;
    const auto held = [size](std::size_t offset, std::size_t bytes) { return holds(size, offset, bytes); };
    SentCounts counts;
    if (held(offsetof(tcp_info, tcpi_bytes_retrans), sizeof info.tcpi_bytes_retrans)) {
        counts.taken = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
        counts.last_taken_ms_ago = info.tcpi_last_data_sent;
    } else {
        int queued = 0;
        if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0) return std::nullopt;
        const auto unacknowledged = static_cast<std::uint64_t>(queued);
        counts.taken = written > unacknowledged ? written - unacknowledged : 0;
        if (held(offsetof(tcp_info, tcpi_last_ack_recv), sizeof info.tcpi_last_ack_recv)) {
            counts.last_taken_ms_ago = info.tcpi_last_ack_recv;
        }
    }
    if (held(offsetof(tcp_info, tcpi_notsent_bytes), sizeof info.tcpi_notsent_bytes)) {
        counts.unsent = info.tcpi_notsent_bytes;
    } else if (int unsent = 0; ::ioctl(descriptor, SIOCOUTQNSD, &unsent) == 0) {
        counts.unsent = static_cast<std::uint32_t>(unsent);
    }
    return counts;
}

bool request_waits(int descriptor) {
    std::array<char, 16 * 1024> bytes;
    const ssize_t n = ::recv(descriptor, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    // More than a head can hold: its answer, an error status, is owed all the same.
    if (static_cast<std::size_t>(n) == bytes.size()) return true;
    return std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

std::size_t queued_newcomers(int listening_descriptor) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listening_descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        holds(size, offsetof(tcp_info, tcpi_unacked), sizeof info.tcpi_unacked)) {
        return info.tcpi_unacked;  // for a listening socket, its accept queue
    }
    // Where the kernel does not say: one at least while the socket is readable.
    pollfd listening{listening_descriptor, POLLIN, 0};
    return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN) != 0 ? 1 : 0;
}

bool descriptor_free(int descriptor) {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    ::close(copy);
    return true;
}

std::optional<std::size_t> free_descriptors() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return std::nullopt;
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(folder);
    open = open > 0 ? open - 1 : 0;  // the folder's own descriptor
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    return limit > open ? limit - open : 0;
}

}  // namespace vyr::http

// What the server asks the kernel of its sockets and descriptors, on plain descriptors.
// Its own file: the kernel's declaration of TCP_INFO (<linux/tcp.h>) names the fields
// read here, and clashes with the C library's, which Boost's headers include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vyr::http {

// What the kernel counts of the answer bytes a connection's client has taken, as far
// as this kernel reports it (older kernels return a shorter TCP_INFO).
struct SentCounts {
    // Data bytes that left the socket, a retransmitted one once: the client's window lets
    // them go only as it reads.
    std::optional<std::uint64_t> taken;
    std::int64_t last_sent_ms_ago = 0;    // when the last data bytes left
    std::optional<std::uint32_t> unsent;  // bytes written and not sent yet
};

// nullopt for a socket that is not TCP (or a descriptor that is no socket).
[[nodiscard]] std::optional<SentCounts> sent_counts(int descriptor);

// Whether a whole request head waits in the socket, as far as a look without taking shows.
[[nodiscard]] bool request_waits(int descriptor);

// Newcomers the kernel holds in a listening socket's accept queue, not yet accepted.
[[nodiscard]] std::size_t queued_newcomers(int listening_descriptor);

// The descriptors this process may still open (its limit less those open), or
// nullopt when there is no limit or they cannot be counted.
[[nodiscard]] std::optional<std::size_t> free_descriptors();

}  // namespace vyr::http

// What the server asks the kernel of its sockets and descriptors, on plain descriptors.
// Its own file: the kernel's declaration of TCP_INFO (<linux/tcp.h>) names the fields
// read here, and clashes with the C library's, which Boost's headers include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vyr::http {

// What the kernel counts of the answer bytes a connection's client has taken. Where
// TCP_INFO is too short to hold the counts of bytes sent (kernels before 4.19) or fails,
// the send queue says it: bytes written less those still queued are bytes the client
// acknowledged.
struct SentCounts {
    // Bytes taken: data bytes that left the socket (a retransmitted one once; the client's
    // window lets them go only as it reads), or else bytes it acknowledged.
    std::optional<std::uint64_t> taken;
    std::int64_t last_taken_ms_ago = 0;   // when the last were taken, as far as the kernel says
    std::optional<std::uint32_t> unsent;  // bytes written and not sent yet
};

// `written`: the bytes written to the socket since it opened. nullopt for a descriptor
// that is no TCP socket.
[[nodiscard]] std::optional<SentCounts> sent_counts(int descriptor, std::uint64_t written);

// Whether a whole request head waits in the socket, as far as a look without taking shows.
[[nodiscard]] bool request_waits(int descriptor);

// Newcomers the kernel holds in a listening socket's accept queue, not yet accepted
// (where TCP_INFO does not say, one while any waits).
[[nodiscard]] std::size_t queued_newcomers(int listening_descriptor);

// Whether this process could open one more descriptor now (a copy of `descriptor`,
// closed at once).
[[nodiscard]] bool descriptor_free(int descriptor);

// The descriptors this process may still open (its limit less those open), or
// nullopt when there is no limit or they cannot be counted.
[[nodiscard]] std::optional<std::size_t> free_descriptors();

}  // namespace vyr::http

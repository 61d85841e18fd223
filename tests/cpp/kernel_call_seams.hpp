// Seams on the kernel calls the server makes, for tests: getsockopt is interposed in
// the test program, so that TCP_INFO can be cut short (as older kernels answer) and a
// test can act at the moment the server asks for it.
#pragma once

#include <sys/socket.h>

#include <functional>

namespace vyr::testing {

// While it lives, TCP_INFO answers at most `bytes` bytes.
class ShortTcpInfo {
public:
    explicit ShortTcpInfo(socklen_t bytes);
    ~ShortTcpInfo();
    ShortTcpInfo(const ShortTcpInfo&) = delete;
    ShortTcpInfo& operator=(const ShortTcpInfo&) = delete;
};

// While it lives, `act` runs with the descriptor each time TCP_INFO is asked of a socket
// (on the asking thread, before the answer is returned).
class DuringTcpInfo {
public:
    explicit DuringTcpInfo(std::function<void(int)> act);
    ~DuringTcpInfo();
    DuringTcpInfo(const DuringTcpInfo&) = delete;
    DuringTcpInfo& operator=(const DuringTcpInfo&) = delete;
};

}  // namespace vyr::testing

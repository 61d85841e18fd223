// Seams on the kernel calls the server makes, for tests: getsockopt, recv, close, poll,
// accept and open are interposed in the test program, so that TCP_INFO can be cut short or fail
// (as older kernels answer), an accept or an open can fail as when the process or the
// system runs short, and a test can act at the moment the server makes one of these calls.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

namespace vyr::testing {

// What TCP_INFO answers: the kernel's whole answer, a failure (ENOPROTOOPT), or at most
// that many bytes.
inline constexpr socklen_t whole_tcp_info = ~socklen_t{0};
inline constexpr socklen_t failing_tcp_info = ~socklen_t{0} - 1;

// While it lives, TCP_INFO answers as `bytes` says.
class ShortTcpInfo {
public:
    explicit ShortTcpInfo(socklen_t bytes);
    ~ShortTcpInfo();
    ShortTcpInfo(const ShortTcpInfo&) = delete;
    ShortTcpInfo& operator=(const ShortTcpInfo&) = delete;
};

// The calls a test can act at.
enum class KernelCall {
    TcpInfo,  // getsockopt(TCP_INFO), before its answer (or its failure) is returned
    Peek,     // recv with MSG_PEEK, before it looks
    Close,    // close, before the descriptor is closed
    Poll,     // poll of one descriptor, once it has looked
    Accept,   // accept, before it takes a newcomer (or fails as FailingAccept says)
};

// While it lives, `act` runs with the descriptor each time the call is made (on the
// calling thread). One per kind of call at a time.
class During {
public:
    During(KernelCall call, std::function<void(int)> act);
    ~During();
    During(const During&) = delete;
    During& operator=(const During&) = delete;

private:
    KernelCall call_;
};

// While it lives, every accept fails with `error` (ENFILE, ENOMEM), leaving the listen
// queue as it is, until stop() (from any thread).
class FailingAccept {
public:
    explicit FailingAccept(int error);
    ~FailingAccept();
    FailingAccept(const FailingAccept&) = delete;
    FailingAccept& operator=(const FailingAccept&) = delete;

    void stop();
    // Accepts failed so far.
    [[nodiscard]] int failures() const;
};

// While it lives, every open of `path` (as given to open) fails with `error`.
class FailingOpen {
public:
    FailingOpen(std::string path, int error);
    ~FailingOpen();
    FailingOpen(const FailingOpen&) = delete;
    FailingOpen& operator=(const FailingOpen&) = delete;
};

}  // namespace vyr::testing

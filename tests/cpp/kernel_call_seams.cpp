/*
 * Interposes getsockopt, recv, close, poll, accept and open by defining them with C linkage; each
 * forwards to the next definition found through dlsym(RTLD_NEXT). Guard objects set file-level
 * state on construction and reset it on destruction: the TCP_INFO answer, one act per KernelCall,
 * an accept error and a failing open path. Each interposed call consults this state before or
 * after the real call. Atomics keep the common checks lock-free, while the act table and the
 * failing path are read under their mutexes.
 */
#include "kernel_call_seams.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>

namespace vyr::testing {
namespace {

// Holds whole_tcp_info, failing_tcp_info, or a byte cap set by ShortTcpInfo.
std::atomic<socklen_t> tcp_info_answer{whole_tcp_info};
std::mutex act_mutex;
std::array<std::function<void(int)>, 5> acts;  // by KernelCall; guarded by act_mutex
// Lets act_on skip the mutex when no act is set.
std::atomic<bool> any_act{false};
std::atomic<int> accept_error{0};  // 0: accepts as the kernel answers
// Counts accepts refused while accept_error was nonzero. Each FailingAccept resets it.
std::atomic<int> accept_failures{0};
std::mutex open_mutex;
std::string failing_open_path;  // guarded by open_mutex
std::atomic<int> open_error{0};  // 0: opens as the kernel answers

}  // namespace

ShortTcpInfo::ShortTcpInfo(socklen_t bytes) { tcp_info_answer = bytes; }
ShortTcpInfo::~ShortTcpInfo() { tcp_info_answer = whole_tcp_info; }

During::During(KernelCall call, std::function<void(int)> act) : call_(call) {
    std::lock_guard guard(act_mutex);
    acts[static_cast<std::size_t>(call)] = std::move(act);
    any_act = true;
}
During::~During() {
    std::lock_guard guard(act_mutex);
    acts[static_cast<std::size_t>(call_)] = nullptr;
    any_act = false;
    // any_act is recomputed from the whole table because a During for another call may still be
    // alive.
    for (const auto& act : acts) any_act = any_act || static_cast<bool>(act);
}

FailingAccept::FailingAccept(int error) {
    accept_failures = 0;
    accept_error = error;
}
FailingAccept::~FailingAccept() { stop(); }
void FailingAccept::stop() { accept_error = 0; }
int FailingAccept::failures() const { return accept_failures; }

FailingOpen::FailingOpen(std::string path, int error) {
    std::lock_guard guard(open_mutex);
    failing_open_path = std::move(path);
    open_error = error;
}
FailingOpen::~FailingOpen() {
    std::lock_guard guard(open_mutex);
    open_error = 0;
    failing_open_path.clear();
}

// The error the open of `path` fails with; 0 when it goes to the kernel.
int open_failure(const char* path) {
    // Reading the atomic first means opens take no lock while no failure is set.
    if (open_error == 0) return 0;
    std::lock_guard guard(open_mutex);
    // The path is compared exactly as given to open, so another spelling of the same file reaches
    // the kernel.
    return failing_open_path == path ? open_error.load() : 0;
}

// Runs the act set for the call, if any, outside the lock.
void act_on(KernelCall call, int descriptor) {
    if (!any_act) return;
    std::function<void(int)> act;
    {
        std::lock_guard guard(act_mutex);
        // The act is copied under the lock and run after releasing it. An act can therefore make
        // interposed calls or create and destroy a During without deadlocking on act_mutex.
        act = acts[static_cast<std::size_t>(call)];
    }
    if (act) act(descriptor);
}

template <class Function>
Function* real(const char* name) {
    // RTLD_NEXT finds the next definition after this object in lookup order, so a wrapper reaches
    // the real call instead of itself.
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace vyr::testing

using vyr::testing::KernelCall;

// Every getsockopt, recv, close, poll, accept and open of the test program, the server's included, comes here first.
extern "C" int getsockopt(int descriptor, int level, int name, void* value, socklen_t* size) noexcept {
    // Resolved once, on first use, through a function-local static.
    static const auto call = vyr::testing::real<int(int, int, int, void*, socklen_t*)>("getsockopt");
    const bool tcp_info = level == IPPROTO_TCP && name == TCP_INFO;
    const socklen_t answer = vyr::testing::tcp_info_answer;
    // With failing_tcp_info the kernel is never asked: the act runs, then the call fails with
    // ENOPROTOOPT.
    if (tcp_info && answer == vyr::testing::failing_tcp_info) {
        vyr::testing::act_on(KernelCall::TcpInfo, descriptor);
        errno = ENOPROTOOPT;
        return -1;
    }
    const int rc = call(descriptor, level, name, value, size);
    if (rc != 0 || !tcp_info) return rc;
    // The reported size is capped only after a successful TCP_INFO; for example, a cap of 104 cuts
    // a larger answer to 104. whole_tcp_info is the largest socklen_t, so it never cuts.
    if (*size > answer) *size = answer;
    vyr::testing::act_on(KernelCall::TcpInfo, descriptor);
    return rc;
}

extern "C" ssize_t recv(int descriptor, void* buffer, size_t length, int flags) {
    static const auto call = vyr::testing::real<ssize_t(int, void*, size_t, int)>("recv");
    // Only peeking receives trigger the act, and it runs before the data is read.
    if ((flags & MSG_PEEK) != 0) vyr::testing::act_on(KernelCall::Peek, descriptor);
    return call(descriptor, buffer, length, flags);
}

extern "C" int close(int descriptor) {
    static const auto call = vyr::testing::real<int(int)>("close");
    // The act sees the descriptor while it is still open.
    vyr::testing::act_on(KernelCall::Close, descriptor);
    return call(descriptor);
}

extern "C" int poll(pollfd* descriptors, nfds_t count, int timeout) {
    static const auto call = vyr::testing::real<int(pollfd*, nfds_t, int)>("poll");
    const int rc = call(descriptors, count, timeout);
    // Only single-descriptor polls trigger the act, which runs after the kernel has answered.
    if (count == 1) vyr::testing::act_on(KernelCall::Poll, descriptors[0].fd);
    return rc;
}

extern "C" int accept(int descriptor, sockaddr* address, socklen_t* size) {
    static const auto call = vyr::testing::real<int(int, sockaddr*, socklen_t*)>("accept");
    vyr::testing::act_on(KernelCall::Accept, descriptor);
    // Failing before the real accept leaves pending connections in the listen queue.
    if (const int error = vyr::testing::accept_error; error != 0) {
        ++vyr::testing::accept_failures;
        errno = error;
        return -1;
    }
    return call(descriptor, address, size);
}

extern "C" int open(const char* path, int flags, ...) {
    static const auto call = vyr::testing::real<int(const char*, int, ...)>("open");
    mode_t mode = 0;
    // A mode argument is passed only with O_CREAT or O_TMPFILE, so va_arg is read only then.
    // Otherwise mode stays 0 when forwarded.
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if (const int error = vyr::testing::open_failure(path); error != 0) {
        errno = error;
        return -1;
    }
    return call(path, flags, mode);
}

#include "kernel_call_seams.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace vyr::testing {
namespace {

std::atomic<socklen_t> tcp_info_answer{whole_tcp_info};
std::mutex act_mutex;
std::array<std::function<void(int)>, 3> acts;  // by KernelCall; guarded by act_mutex
std::atomic<bool> any_act{false};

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
    for (const auto& act : acts) any_act = any_act || static_cast<bool>(act);
}

// Runs the act set for the call, if any, outside the lock.
void act_on(KernelCall call, int descriptor) {
    if (!any_act) return;
    std::function<void(int)> act;
    {
        std::lock_guard guard(act_mutex);
        act = acts[static_cast<std::size_t>(call)];
    }
    if (act) act(descriptor);
}

template <class Function>
Function* real(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace vyr::testing

using vyr::testing::KernelCall;

// Every getsockopt, recv and close of the test program, the server's included, comes here first.
extern "C" int getsockopt(int descriptor, int level, int name, void* value, socklen_t* size) noexcept {
    static const auto call = vyr::testing::real<int(int, int, int, void*, socklen_t*)>("getsockopt");
    const bool tcp_info = level == IPPROTO_TCP && name == TCP_INFO;
    const socklen_t answer = vyr::testing::tcp_info_answer;
    if (tcp_info && answer == vyr::testing::failing_tcp_info) {
        errno = ENOPROTOOPT;
        return -1;
    }
    const int rc = call(descriptor, level, name, value, size);
    if (rc != 0 || !tcp_info) return rc;
    if (*size > answer) *size = answer;
    vyr::testing::act_on(KernelCall::TcpInfo, descriptor);
    return rc;
}

extern "C" ssize_t recv(int descriptor, void* buffer, size_t length, int flags) {
    static const auto call = vyr::testing::real<ssize_t(int, void*, size_t, int)>("recv");
    if ((flags & MSG_PEEK) != 0) vyr::testing::act_on(KernelCall::Peek, descriptor);
    return call(descriptor, buffer, length, flags);
}

extern "C" int close(int descriptor) {
    static const auto call = vyr::testing::real<int(int)>("close");
    vyr::testing::act_on(KernelCall::Close, descriptor);
    return call(descriptor);
}

#include "kernel_call_seams.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace vyr::testing {
namespace {

std::atomic<socklen_t> tcp_info_cap{0};  // 0: as the kernel answers
std::mutex act_mutex;
std::function<void(int)> act_on_tcp_info;  // guarded by act_mutex

}  // namespace

ShortTcpInfo::ShortTcpInfo(socklen_t bytes) { tcp_info_cap = bytes; }
ShortTcpInfo::~ShortTcpInfo() { tcp_info_cap = 0; }

DuringTcpInfo::DuringTcpInfo(std::function<void(int)> act) {
    std::lock_guard guard(act_mutex);
    act_on_tcp_info = std::move(act);
}
DuringTcpInfo::~DuringTcpInfo() {
    std::lock_guard guard(act_mutex);
    act_on_tcp_info = nullptr;
}

}  // namespace vyr::testing

// Every getsockopt of the test program, the server's included, comes here first.
extern "C" int getsockopt(int descriptor, int level, int name, void* value, socklen_t* size) noexcept {
    using Real = int (*)(int, int, int, void*, socklen_t*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getsockopt"));
    const int rc = real(descriptor, level, name, value, size);
    if (rc != 0 || level != IPPROTO_TCP || name != TCP_INFO) return rc;
    if (const socklen_t cap = vyr::testing::tcp_info_cap; cap != 0 && *size > cap) *size = cap;
    std::function<void(int)> act;
    {
        std::lock_guard guard(vyr::testing::act_mutex);
        act = vyr::testing::act_on_tcp_info;
    }
    if (act) act(descriptor);
    return rc;
}

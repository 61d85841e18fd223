/* Preloaded into the server by dashboard_load.py --short-tcp-info: getsockopt's
   TCP_INFO answers at most 200 bytes, as a kernel before 4.19 does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

enum { short_tcp_info = 200 };

static int (*real_getsockopt)(int, int, int, void *, socklen_t *);

__attribute__((constructor)) static void find_real(void) {
    real_getsockopt = (int (*)(int, int, int, void *, socklen_t *))dlsym(RTLD_NEXT, "getsockopt");
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *length) {
    /* Capped before the call, so that nothing is written past the 200 bytes either. */
    if (level == IPPROTO_TCP && name == TCP_INFO && length && *length > short_tcp_info) *length = short_tcp_info;
    return real_getsockopt(fd, level, name, value, length);
}

/* Preloaded into the server by dashboard_load.py --short-tcp-info and --old-kernel: getsockopt's
   TCP_INFO answers at most VYR_TCP_INFO_BYTES bytes (200 when unset, as a kernel before 4.19
   does), or fails with ENOPROTOOPT when it is "fail". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static long cut = 200;  /* -1: TCP_INFO fails */

static int (*real_getsockopt)(int, int, int, void *, socklen_t *);

__attribute__((constructor)) static void find_real(void) {
    real_getsockopt = (int (*)(int, int, int, void *, socklen_t *))dlsym(RTLD_NEXT, "getsockopt");
    const char *bytes = getenv("VYR_TCP_INFO_BYTES");
    if (bytes && *bytes) cut = strcmp(bytes, "fail") == 0 ? -1 : strtol(bytes, NULL, 10);
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *length) {
    if (level == IPPROTO_TCP && name == TCP_INFO && length) {
        if (cut < 0) {
            errno = ENOPROTOOPT;
            return -1;
        }
        /* Capped before the call, so that nothing is written past the cut either. */
        if (*length > (socklen_t)cut) *length = (socklen_t)cut;
    }
    return real_getsockopt(fd, level, name, value, length);
}

#include "app/core/Hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace Hardening {

void protectProcess() {
    // close_range is one call whatever the limit; older kernels close one by
    // one up to it.
    if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) != 0) {
        rlimit limit{};
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace Hardening

/*
 * Raises the soft open-descriptor limit to the hard one and returns whichever soft limit is in
 * force afterwards.
 */
#include "program_limits.h"

#include <sys/resource.h>

#include <tvrtrace/tvrtrace.h>

uint64_t program_raiseDescriptorLimit(void)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    // Already at the hard limit: nothing to set, nothing traced.
    if (rl.rlim_cur >= rl.rlim_max)
        return uint64_t(rl.rlim_cur);
    rlim_t soft = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        TRACE_WARNING("Failed to raise the descriptor limit (%m)");
        // The old soft limit still holds.
        return uint64_t(soft);
    }
    TRACE_INFO("Descriptor limit raised from %llu to %llu", (unsigned long long) soft,
               (unsigned long long) rl.rlim_max);
    return uint64_t(rl.rlim_max);
}

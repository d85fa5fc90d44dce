/*
 * Trims the glibc heap after a pass once the peer count falls to half a peak of at least kMinPeak,
 * then restarts the peak there.
 */
#include "heap_release.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace sysbus {

bool HeapRelease::due(size_t peers)
{
    if (peers > peak_)
        peak_ = peers;
    if (peak_ < kMinPeak || peers > peak_ / 2)
        return false;
    peak_ = peers;
    return true;
}

void HeapRelease::afterPass(size_t peers)
{
    if (!due(peers))
        return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace sysbus

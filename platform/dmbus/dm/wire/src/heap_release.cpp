#include "heap_trim.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace dmbus::wire {

bool HeapRelease::due(size_t held)
{
    if (held > peak_)
        peak_ = held;
    if (peak_ < kMinPeak || held > peak_ / 2)
        return false;
    peak_ = held;
    return true;
}

void HeapRelease::afterPass(size_t held)
{
    if (!due(held))
        return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace dmbus::wire

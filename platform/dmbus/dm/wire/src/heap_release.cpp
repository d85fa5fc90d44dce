#include "heap_trim.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator holds the heap then, not glibc's.
extern "C" void __sanitizer_purge_allocator(void);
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
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace dmbus::wire

#pragma once
// Gives the heap's free pages back to the system once what needed them is
// gone: the router's peers, a host's subscriptions. glibc returns only
// free memory at the top of its heap: the buffers of a burst, freed below
// what stays allocated, would otherwise remain the process's for good.
#include <cstddef>

namespace dmbus::wire {

class HeapRelease {
public:
    // Below this many at the peak, there is too little to win.
    static constexpr size_t kMinPeak = 64;

    // With the count held now (peers, subscriptions): true when it fell to
    // half its peak since the last release (which starts a new count).
    bool due(size_t held);
    // due(), and then the release itself.
    void afterPass(size_t held);

private:
    size_t peak_ = 0;
};

}  // namespace dmbus::wire

#pragma once
// Gives the heap's free pages back to the system once the peers that needed
// them are gone. glibc returns only free memory at the top of its heap: the
// buffers of a burst of clients, freed below what stays allocated, would
// otherwise remain the router's for good.
#include <cstddef>

namespace sysbus {

class HeapRelease {
public:
    // Below this many peers at the peak, there is too little to win.
    static constexpr size_t kMinPeak = 64;

    // After a pass, with the peers connected now: true when the peers fell to
    // half their peak since the last release (which starts a new count).
    bool due(size_t peers);
    // due(), and then the release itself.
    void afterPass(size_t peers);

private:
    size_t peak_ = 0;
};

} // namespace sysbus

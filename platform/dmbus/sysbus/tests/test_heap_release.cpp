// When the router gives free heap back: each time the peers fall to half the
// peak since the last time, and never for a handful of peers.
#include <gtest/gtest.h>

#include <vector>

#include "heap_release.h"

namespace {

struct Step {
    size_t peers;
    bool due;
};

TEST(HeapRelease, OnceTheMostPeersHaveHalved)
{
    const std::vector<std::vector<Step>> runs = {
        // A burst of 1,000 that leaves: at 500, 250, 125 and 62; then the
        // peak is too small to count.
        {{1, false}, {1000, false}, {501, false}, {500, true}, {499, false}, {250, true}, {126, false},
         {125, true}, {63, false}, {62, true}, {0, false}},
        // Never more than a few: nothing to give back.
        {{10, false}, {63, false}, {0, false}},
        // A new peak after a release is counted from the release on.
        {{200, false}, {100, true}, {300, false}, {151, false}, {150, true}},
    };
    for (size_t r = 0; r < runs.size(); r++) {
        sysbus::HeapRelease h;
        for (const Step& s : runs[r])
            EXPECT_EQ(h.due(s.peers), s.due) << "run " << r << " at " << s.peers << " peers";
    }
}

} // namespace

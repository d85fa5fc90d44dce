// What a client holds beyond its requests (PeerLoad) is made on first use
// and given back once it holds nothing, so that an idle peer costs the
// router only what a request needs.
#include <new>

#include "router.h"

namespace sysbus {

namespace {

// Loads given back that wait for the next client.
constexpr size_t kSpareLoads = 64;
// A spare's lists keep their room up to this many entries; past it the
// room of a burst goes back to the heap.
constexpr size_t kSpareRoom = 16;

template <class V> void trim(V& v)
{
    v.clear();
    if (v.capacity() > kSpareRoom)
        V().swap(v);
}

}  // namespace

PeerLoad& Router::newLoad(PeerState* c)
{
    if (spareLoads_.empty()) {
        c->load = std::make_unique<PeerLoad>();
    } else {
        c->load = std::move(spareLoads_.back());
        spareLoads_.pop_back();
    }
    return *c->load;
}

void Router::rest(PeerState* c)
{
    PeerLoad* l = c->load.get();
    if (!l || !l->empty())
        return;
    if (spareLoads_.size() >= kSpareLoads) {
        c->load.reset();
        return;
    }
    if (spareLoads_.capacity() < kSpareLoads) {
        try {
            spareLoads_.reserve(kSpareLoads);
        } catch (const std::bad_alloc&) {
            c->load.reset();
            return;
        }
    }
    trim(l->parked);
    trim(l->waitsIn);
    trim(l->charges);
    trim(l->behalf);
    spareLoads_.push_back(std::move(c->load));
}

}  // namespace sysbus

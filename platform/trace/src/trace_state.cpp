#include "trace_state.hpp"

namespace tvrtrace {

namespace {

// Never destroyed: lines traced from other objects' destructors at exit
// must still find it. Built at compile time in static storage, so that no
// trace call can fail to allocate it or waits on a first-use guard.
union Holder {
    State state;
    constexpr Holder() : state() {}
    ~Holder() {}
};
constinit Holder holder;

}  // namespace

State& state() noexcept
{
    return holder.state;
}

void markStart()
{
    State& s = state();
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    s.have_start = true;
}

}  // namespace tvrtrace

#include "trace_state.hpp"

#include <new>

namespace tvrtrace {

State& state() noexcept
{
    // Never destroyed: lines traced from other objects' destructors at exit
    // must still find it. Static storage, so that no trace call can fail to
    // allocate it.
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = new (storage) State;
    return *s;
}

void markStart()
{
    State& s = state();
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    s.have_start = true;
}

}  // namespace tvrtrace

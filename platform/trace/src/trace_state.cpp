#include "trace_state.hpp"

namespace tvrtrace {

State& state()
{
    // Never destroyed: lines traced from other objects' destructors at exit
    // must still find it.
    static State* s = new State;
    return *s;
}

void markStart()
{
    State& s = state();
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    s.have_start = true;
}

}  // namespace tvrtrace

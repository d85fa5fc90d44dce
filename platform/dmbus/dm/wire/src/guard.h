// Exceptions never leave the C entry points of the framework.
#pragma once

#include <new>

#include <dmbus/utils/error.h>

namespace dmbus::wire {

template <class F, class R>
R guard(R failure, F&& f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        dmbus_error = dmbus_error_no_memory;
    } catch (...) {
        dmbus_error = dmbus_error_invalid_state;
    }
    return failure;
}

inline bool invalid()
{
    dmbus_error = dmbus_error_invalid_parameter;
    return false;
}

}  // namespace dmbus::wire

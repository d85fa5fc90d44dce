// A pass of the loop soon, for work that no socket event will raise (bytes
// already waiting in a stream's buffer): one zero-delay timer per
// connection, made on first use and kept until the connection goes.
#pragma once

#include <dmbus/sl/timer.h>

namespace tvrhttp {

inline void kickSoon(dmbus_timer_t*& timer, dmbus_timer_timeout_handler_t handler, void* data)
{
    if (!timer) {
        timer = dmbus_timer_create();
        if (!timer)
            return;
        dmbus_timer_setHandler(timer, handler);
        dmbus_timer_setUserData(timer, data);
    }
    dmbus_timer_start(timer, 0);
}

}  // namespace tvrhttp

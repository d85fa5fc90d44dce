#ifndef DMBUS_SL_TIMER_H
#define DMBUS_SL_TIMER_H

#include <stdbool.h>
#include <stdint.h>

#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* Process-global one-shot timers of the event loop; values are
 * milliseconds of CLOCK_MONOTONIC. Handlers run inside
 * connection_handleEvents_r. */
typedef struct _dmbus_timer_t dmbus_timer_t;
typedef void (*dmbus_timer_timeout_handler_t)(dmbus_timer_t* timer, void* userdata);

DMBUS_API dmbus_timer_t* dmbus_timer_create(void);
DMBUS_API bool dmbus_timer_setHandler(dmbus_timer_t* timer, dmbus_timer_timeout_handler_t handler);
DMBUS_API bool dmbus_timer_setUserData(dmbus_timer_t* timer, void* userdata);
/* Arms the timer; an armed timer starts its period again. 0 fires on a
 * later pass, never inside this call. */
DMBUS_API bool dmbus_timer_start(dmbus_timer_t* timer, uint32_t timeout);
DMBUS_API bool dmbus_timer_stop(dmbus_timer_t* timer);
/* May be called inside the timer's own handler. */
DMBUS_API void dmbus_timer_destroy(dmbus_timer_t* timer);

DMBUS_END_DECLS

#endif

// Subscriptions of served requests to the context's data model.
#pragma once

#include <dmbus/dm/types.h>

#include "bus_internal.h"

namespace dmbus::bus {

// The data model's notify handler of every context.
bool subscriptionNotify(datamodel_t* dm, object_t* obj, parameter_t* param, notification_t* n);
// req (a get or find with notification bits) follows changes at obj and
// below, down to its depth. What it keeps counts in its peer's held bytes.
bool subscribe(request_t* req, object_t* obj);
// It follows them no more.
void unsubscribe(request_t* req);

}  // namespace dmbus::bus

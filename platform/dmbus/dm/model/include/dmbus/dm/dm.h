#ifndef DMBUS_DM_DM_H
#define DMBUS_DM_DM_H

/* The data model: objects, parameters, functions, transactions, access
 * lists and notifications. */
#include <dmbus/dm/types.h>
#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>

#endif

#ifndef DMBUS_DMBUS_H
#define DMBUS_DMBUS_H

/* Everything of the bus framework: utilities, sockets and event loop, the
 * data model and the bus layer. */
#include <dmbus/utils/api.h>
#include <dmbus/utils/error.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/string.h>
#include <dmbus/utils/tree.h>
#include <dmbus/utils/uri.h>
#include <dmbus/utils/variant.h>

#include <dmbus/sl/sl.h>

#include <dmbus/dm/dm.h>
#include <dmbus/dm/odl.h>

#include <dmbus/dm/context.h>
#include <dmbus/dm/fcall.h>
#include <dmbus/dm/notify_send.h>
#include <dmbus/dm/reply.h>
#include <dmbus/dm/request.h>
#include <dmbus/dm/serve.h>
#include <dmbus/dm/wire.h>

#endif

#ifndef DMBUS_DUMP_REQUEST_SETUP_H
#define DMBUS_DUMP_REQUEST_SETUP_H

#include <dmbus/dmbus.h>

/* True when the path is a find pattern (holds any of "?*[]+@!"). */
bool dump_isPattern(const char* path);

/* Creates the get or find request for the path with appconfig's depth and
 * attributes (adding the request bits of the kind), and puts the names of
 * appconfig.parameters into it. NULL (traced) when it cannot be made. */
request_t* dump_createRequest(const char* path);

#endif

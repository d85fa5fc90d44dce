#ifndef DMBUS_CLI_RESOLVE_H
#define DMBUS_CLI_RESOLVE_H

/* Objects named as the tools print their paths (Example.Counter.1), an
 * instance by its index or by its key (Example.Counter.visits). */

#include <string>

#include "bus.h"

struct bus_object {
    request_ptr request; /* owns the reply the object lives in */
    object_t* obj = nullptr;
    std::string path;    /* with instance indexes, as the tools print it */
};

/* Gets the object at the path with the depth and request attributes given,
 * its instances named by index, and when the bus knows no such object, by
 * key. False when neither names one or the request failed: said on
 * standard error as the verb's failure. */
bool resolve_object(bus_session& bus, const char* verb, const std::string& path, uint32_t depth, uint32_t attrs,
                    bus_object& out);

/* The path of an object the bus sent, with instance indexes. */
std::string object_path_text(const object_t* obj);

#endif

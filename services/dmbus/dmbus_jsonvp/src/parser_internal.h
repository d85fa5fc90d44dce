#ifndef DMBUS_JSONVP_PARSER_INTERNAL_H
#define DMBUS_JSONVP_PARSER_INTERNAL_H

#include <yajl/yajl_parse.h>

#include "dmbus_jsonvp.h"

#define JSONVP_ZONE "dmbus_jsonvp"

/* Whether the zone shows call-stack lines: the same test the trace makes,
 * without building the line's arguments on every yajl event. */
bool jsonvp_callstackTraced();

#define JSONVP_ENTER()                                                                     \
    do {                                                                                   \
        if (jsonvp_callstackTraced())                                                      \
            TRACEZ_ENTER(JSONVP_ZONE);                                                     \
    } while (0)
#define JSONVP_LEAVE()                                                                     \
    do {                                                                                   \
        if (jsonvp_callstackTraced())                                                      \
            TRACEZ_LEAVE(JSONVP_ZONE);                                                     \
    } while (0)

/* One open container. The bottom record's value is the root, which the
 * parser owns until the callback takes it; every other value lives inside
 * its parent's list or map item. */
typedef struct _variant_stack_value {
    llist_iterator_t it;
    variant_t* value;
    unsigned int depth; /* 1 for the root */
} variant_stack_value_t;

/* The yajl handler table; the context of every handler is the parser. */
extern const yajl_callbacks callbacks;

/* Ends the input: yajl's completion call unless status is already an
 * error, the outcome traced, the parser reset. true when a document was
 * completed. */
bool jsonvp_finishParse(jsonvp_parser_t* parser, yajl_status status, bool atEof, int readErrno);

#endif

#ifndef DMBUS_JSONVP_PARSER_INTERNAL_H
#define DMBUS_JSONVP_PARSER_INTERNAL_H

#include <yajl/yajl_parse.h>

#include "dmbus_jsonvp.h"

#define JSONVP_ZONE "dmbus_jsonvp"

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

#endif

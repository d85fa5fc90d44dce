#ifndef DMBUS_JSON_STATE_H
#define DMBUS_JSON_STATE_H

#include <yajl/yajl_parse.h>

#include <dmbus/utils/llist.h>
#include <dmbus/utils/string.h>

namespace jsonfeed {
class Feed;
}

/* Where the reader is in an object dump. */
typedef enum _state {
    parser_state_init = 0,                 /* outside every object, or in the top-level array */
    parser_state_object = 1,               /* inside an object map */
    parser_state_object_info = 2,          /* the value of "objectInfo" */
    parser_state_parameters = 3,           /* the value of "parameters" */
    parser_state_parameter = 4,            /* one parameter map */
    parser_state_object_attributes = 5,    /* "attributes" of "objectInfo" */
    parser_state_parameter_attributes = 6, /* "attributes" of a parameter */
    parser_state_parameter_value = 7,      /* waiting for "value" of a parameter */
    parser_state_children = 8,             /* the value of "children" */
    parser_state_instances = 9,            /* the value of "instances" */
    parser_state_object_name = 10,         /* waiting for "key" of "objectInfo" */
    parser_state_parameter_name = 11,      /* waiting for "name" of a parameter */
    parser_state_other = 12,               /* a container nothing is read from */
} state_t;

/* One stack entry: either an open container, or a key waiting for its
 * value (opened false). A key's container value takes over its entry, so
 * every container's end pops exactly what its start or its key pushed. */
typedef struct _parser_state {
    llist_iterator_t it;
    state_t state;
    bool opened;
    bool keyPushed; /* an object whose key is on objectPath */
} parser_state_t;

/* Deeper nesting is refused: memory stays bounded by this, not by the input. */
#define DMBUS_JSON_MAX_DEPTH 1000

typedef struct _parser_info {
    llist_t state_stack;       /* top first */
    string_list_t objectPath;  /* keys of the current object and its parents, outermost first */
    string_t parameterName;    /* reset at each parameter map; raw, made printable when printed */
    string_t parameterValue;   /* reset at each parameter map; raw, made printable when printed */
    jsonfeed::Feed* feed;      /* hands over the strings it read itself */
    unsigned int depth;        /* entries on state_stack */
    bool tooDeep;
    bool scalarRoot;           /* the document was a scalar, not an object dump */
} parser_info_t;

extern const yajl_callbacks callbacks;

void parser_info_initialize(parser_info_t* info);
void parser_info_cleanup(parser_info_t* info);

#endif

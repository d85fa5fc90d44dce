#ifndef DMBUS_JSONDUMP_OBJECT_JSON_H
#define DMBUS_JSONDUMP_OBJECT_JSON_H

/* The JSON object dump of a data-model subtree, as dmbus_json reads it.
 *
 * One object is written as
 *   {"objectInfo":{"key":K,"attributes":{...}},
 *    "parameters":[{"name":N,"value":V,"attributes":{...}},...],
 *    "children":[...],"instances":[...]}
 * with "objectInfo" first, because the reader makes the path from "key" as
 * it arrives. K is the object's path element (an instance's index text),
 * except for the object the dump starts at, whose K is its whole dotted
 * path, so the reader's lines read like the bus paths. V is the live value
 * (null when its read handler fails). The attributes maps are informative
 * (the reader skips them): the object's flags and state, and for instances
 * their index and key; the parameter's type, flags and state.
 *
 * Started at a data model's root (which has no name), the dump is a list
 * of the dumps of the root's children. No white space, no line end. */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <dmbus/dm/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* depth: levels below obj (an instance is one level below its template);
 * 0 writes the object alone, 0xFFFFFFFF the whole subtree. False, with
 * dmbus_error set, for a NULL stream or object, a tree deeper than the
 * JSON writer takes, a value it cannot write, or a failed write; what was
 * written stays on the stream. */
DMBUS_API bool object_writeJSON(FILE* f, object_t* obj, uint32_t depth);

DMBUS_END_DECLS

#endif

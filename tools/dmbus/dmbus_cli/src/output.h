#ifndef DMBUS_CLI_OUTPUT_H
#define DMBUS_CLI_OUTPUT_H

/* What the tool prints on standard output: objects as dmbus_json prints
 * object dumps (the path, then Path.Name=value lines), values as text, and
 * the JSON forms of -j. */

#include <string>

#include <dmbus/dm/types.h>
#include <dmbus/utils/variant.h>

/* A value as one line shows it: text with its control characters escaped
 * as dmbus_dump does, "null" for no value, lists and maps as JSON. */
std::string value_text(const variant_t* value);

/* The object's lines: its path, then one line per parameter. */
void print_object_lines(object_t* obj);

/* The object's JSON object dump (the object alone, its key the whole
 * path), the form dmbus_json reads; no line end. */
void print_object_json(object_t* obj);

/* "object", "template" or "instance". */
const char* object_kind(const object_t* obj);

/* A value as compact JSON; no line end. */
void print_json(const variant_t* value);

#endif

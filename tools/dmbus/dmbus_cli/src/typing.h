#ifndef DMBUS_CLI_TYPING_H
#define DMBUS_CLI_TYPING_H

/* Values typed on the command line, made into values of the type the bus
 * gives for the parameter or argument. */

#include <string>

#include <dmbus/dm/types.h>
#include <dmbus/utils/variant.h>

/* The text as a value of the parameter's type, into out (initialized).
 * False, with what the type takes in *expected, when the text is no such
 * value: the whole text must be the value (no blank, no sign on an
 * unsigned number, within the type's range). */
bool type_parameter_value(parameter_type_t type, const std::string& text, variant_t* out, const char** expected);

/* The same for a function's argument: lists take a JSON array, maps
 * (custom) a JSON object; variants a JSON array or object as a list or a
 * map, any other text as it is. */
bool type_argument_value(argument_type_t type, const std::string& text, variant_t* out, const char** expected);

#endif

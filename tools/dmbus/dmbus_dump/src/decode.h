#ifndef DMBUS_DUMP_DECODE_H
#define DMBUS_DUMP_DECODE_H

/* Labels of the decorated form. The attribute texts are new heap texts the
 * caller frees (NULL only when out of memory); the others are constants. */

#include <stdint.h>

#include <dmbus/dm/dm.h>

char* decode_attributes(const object_t* obj);
char* decode_parameter_attributes(const parameter_t* param);
const char* decode_state(const object_t* obj);
const char* decode_parameter_type(const parameter_t* param);
const char* decode_parameter_state(const parameter_t* param);

/* The same over the raw numbers. */
char* decode_attribute_bits(uint32_t attributes);
char* decode_parameter_attribute_bits(uint32_t attributes);
const char* decode_state_value(uint32_t state);
const char* decode_parameter_type_value(uint32_t type);
const char* decode_parameter_state_value(uint32_t state);

#endif

// Type and attribute words of definition files, both directions.
#ifndef DMBUS_DM_ODL_TYPES_H
#define DMBUS_DM_ODL_TYPES_H

#include <dmbus/dm/types.h>

#include <string>

namespace odl {

bool parameterType(const std::string& word, parameter_type_t& out);
bool argumentType(const std::string& word, argument_type_t& out);
bool functionType(const std::string& word, function_type_t& out);
const char* parameterTypeWord(parameter_type_t type);
const char* argumentTypeWord(argument_type_t type);
const char* functionTypeWord(function_type_t type);

// 0 when the word is no parameter attribute.
uint32_t parameterAttribute(const std::string& word);
// The attribute words of attrs, each with a leading blank.
std::string parameterAttributeWords(uint32_t attrs);

} // namespace odl

#endif

#ifndef DMBUS_CLI_OPERANDS_H
#define DMBUS_CLI_OPERANDS_H

/* Operands the bus would take otherwise than they are meant: each check
 * gives the reason, or NULL when the operand is sound. */

#include <string>
#include <string_view>
#include <vector>

#include "args.h"

/* A path with an empty element: a leading, trailing or doubled dot. */
const char* path_problem(std::string_view path);

/* A key that no path names back: with a dot, or a whole number (read as
 * an index); the reason follows "the key 'KEY' ". */
const char* key_problem(std::string_view key);

/* A find pattern: a path part with an empty element, a condition without
 * a name, or a part the matcher would not read as written. */
std::string pattern_problem(std::string_view pattern);

/* The first name given twice, or NULL. */
const std::string* repeated_name(const std::vector<assignment>& values);

#endif

#ifndef DMBUS_CLI_VALUE_FILES_H
#define DMBUS_CLI_VALUE_FILES_H

/* Values too long or too awkward for a command line: NAME=@FILE takes the
 * file's bytes, NAME=@- standard input's, one line end at their end left
 * out; NAME=@@TEXT is the value @TEXT. */

#include <string>
#include <vector>

#include "args.h"

/* Replaces each such value by what it names. False with the reason in why
 * (a file that cannot be read, a NUL byte, more than a bus message holds,
 * standard input named twice). */
bool read_value_files(std::vector<assignment>& values, std::string& why);

#endif

// The limits of a load (docs/odl.md). The loader checks what it reads and
// builds against them, and a save checks the file it would write, through
// the same call: a host never writes a file that it would refuse to load.
#ifndef DMBUS_DM_ODL_LIMITS_H
#define DMBUS_DM_ODL_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace odl {

enum class Limit {
    bytes,    // the file and all its includes together
    line,     // bytes of one line, and so of any value
    nesting,  // blocks open at once, an include's with those around it
    includes, // includes inside includes
    files,    // files one load opens, the file itself included
    entries,  // objects, instances, parameters, functions and arguments built
};

// Fixed bounds, and the defaults of those the model and the operator set.
constexpr size_t maxLoadBytes = size_t(32) << 20;
constexpr size_t maxLineBytes = size_t(1) << 20;
constexpr int maxNesting = 64;
constexpr int maxIncludeDepth = 8;
constexpr size_t defaultMaxFiles = 1024;
constexpr size_t defaultMaxEntries = size_t(1) << 21;

struct LoadLimits {
    size_t files = defaultMaxFiles;
    size_t entries = defaultMaxEntries;
    // Set by the program (datamodel_setLoadLimit): the environment's
    // setting is not asked.
    bool filesSet = false;
    bool entriesSet = false;
};

// Whether a load may read, open or build value of the limit's kind.
bool within(Limit limit, uint64_t value, const LoadLimits& limits);
// The bound and what sets it: "2097152 entries (DMBUS_LOAD_ENTRIES)".
std::string limitText(Limit limit, const LoadLimits& limits);

// The operator's settings of the limits the program did not set, for
// every program that loads.
constexpr const char* filesVariable = "DMBUS_LOAD_FILES";
constexpr const char* entriesVariable = "DMBUS_LOAD_ENTRIES";
// Takes the setting of limit (files or entries) into limits. False, with
// the reason, when it holds no whole number from 1 up: a load then is
// refused rather than limited by a default nobody chose.
bool fromEnvironment(Limit limit, LoadLimits& limits, std::string& why);

} // namespace odl

#endif

// The key=value tokenizer of parameter lists, cookies and Digest fields.
#include "utils/utils.h"
#include "trace.h"

#include <cstring>

using namespace tvrhttp;

namespace {

// The first c at or after p outside a double-quoted string, or the end.
char* findOutsideQuotes(char* p, char c)
{
    bool quoted = false;
    for (; *p; ++p) {
        if (quoted) {
            if (*p == '\\' && p[1])
                ++p;
            else if (*p == '"')
                quoted = false;
        } else if (*p == '"') {
            quoted = true;
        } else if (*p == c) {
            return p;
        }
    }
    return p;
}

}  // namespace

extern "C" int utils_keyvalue(char* str, char** key, char** value, char** savePtr, char delimiter)
{
    char* pos = str ? str : *savePtr;
    if (str)
        *savePtr = str;
    *key = pos;
    if (!pos || !*pos)
        return 0;
    char* end = findOutsideQuotes(pos, delimiter);
    if (*end) {
        *end = '\0';
        *savePtr = end + 1;
    } else {
        *savePtr = end;
    }
    while (*pos == ' ' || *pos == '\t')
        ++pos;
    *key = pos;
    char* eq = findOutsideQuotes(pos, '=');
    if (*eq) {
        *eq = '\0';
        *value = eq + 1;
        HT_INFO(zone::utils, "found key value pair %s", *key);
    } else {
        *value = nullptr;
        // The item may be a bare cookie value: its text stays out of the trace.
        HT_NOTICE(zone::utils, "unable to parse cookie");
    }
    return 1;
}

// Content types of static files by extension.
#include "static/static_internal.h"

#include <cstring>

namespace {

struct Extension {
    const char* text; // compared over its own length, so ".htm" covers ".html"
    const char* type;
};

const Extension extensions[] = {
    {".png", "image/png"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
};

}  // namespace

const char* srv_contentType(const char* path)
{
    // The last '.', passing over a final ".gz" (a compressed file is typed
    // as the file it stands for).
    size_t len = strlen(path);
    const char* dot = nullptr;
    for (size_t i = len; i-- > 0;) {
        if (path[i] != '.')
            continue;
        if (strcmp(path + i, ".gz") == 0)
            continue;
        dot = path + i;
        break;
    }
    if (!dot)
        return nullptr;
    for (const Extension& e : extensions)
        if (strncmp(dot, e.text, strlen(e.text)) == 0)
            return e.type;
    return nullptr;
}

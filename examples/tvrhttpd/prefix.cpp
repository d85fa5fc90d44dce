// Path prefixes (protected area, proxied routes): written once in the form
// the library gives request paths, and matched on whole segments.
#include "app.h"

#include <cstring>
#include <vector>

bool canonicalPrefix(std::string& prefix)
{
    // The request's own parser: a prefix reads as the paths it must cover.
    std::vector<char> text(prefix.begin(), prefix.end());
    text.push_back('\0');
    http_uri_t uri{};
    if (prefix.empty() || prefix[0] != '/' || prefix.find('?') != std::string::npos ||
        http_uriParse(&uri, text.data()) != 0)
        return false;
    prefix = uri.path;
    http_uriResetParameterIterator(&uri);
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    return true;
}

bool underPrefix(const char* path, const std::string& prefix)
{
    if (prefix == "/")
        return true;
    size_t n = prefix.size();
    return strncmp(path, prefix.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

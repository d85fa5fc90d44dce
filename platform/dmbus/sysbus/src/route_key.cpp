#include "route_key.h"

namespace sysbus {

static std::string_view firstElement(std::string_view path, bool slash)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    // One pass over the element, not a search of the separators per byte.
    size_t end = 0;
    while (end < path.size() && path[end] != '/' && (slash || path[end] != '.'))
        end++;
    return path.substr(0, end);
}

RouteKey keyOfPath(std::string_view path, bool slash)
{
    RouteKey key;
    std::string_view first = firstElement(path, slash);
    if (first.empty())
        return key;
    key.target = Target::name;
    key.name = first;
    // A bridge path ("org.a.Svc/org/a/Obj") sent in slash notation is served
    // under its first dotted label.
    if (slash) {
        size_t dot = first.find('.');
        if (dot != std::string_view::npos && dot > 0)
            key.alt = first.substr(0, dot);
    }
    return key;
}

RouteKey keyOfFind(std::string_view base, std::string_view pattern, bool slash)
{
    RouteKey key = keyOfPath(base, slash);
    if (key.target == Target::name)
        return key;
    std::string_view first = firstElement(pattern, slash);
    if (first.empty() || first.find_first_of("?*[]+@!=()|") != std::string_view::npos) {
        key.target = Target::fanout;
        key.name = {};
        key.alt = {};
        return key;
    }
    return keyOfPath(pattern, slash);
}

}  // namespace sysbus

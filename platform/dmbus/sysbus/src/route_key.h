// Where a request goes: the registered top-level name its path starts with,
// the root, or every server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sysbus {

enum class Target {
    root,    // "/" or "": a get on it is answered by the router or fanned out
    name,    // the server of `name` (or of `alt` when `name` is unknown)
    fanout,  // every registered server
};

// Its names are views into the path they were found in.
struct RouteKey {
    Target target = Target::root;
    std::string_view name;
    std::string_view alt;  // slash paths: the text up to the first '.', when it differs
};

// The first element of a path in dot notation (up to the first '.' or '/')
// or in slash notation (up to the first '/'), after an optional leading '/'.
RouteKey keyOfPath(std::string_view path, bool slash);

// find: the base path decides; an empty base leaves it to the pattern's
// first element, unless that holds a pattern character (fan-out).
RouteKey keyOfFind(std::string_view base, std::string_view pattern, bool slash);

}  // namespace sysbus

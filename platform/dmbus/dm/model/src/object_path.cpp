// Paths: dot or slash notation, instances by index or key.
#include "model.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Canonical decimal within uint32: no sign, blank or leading zero.
bool parseIndex(std::string_view text, uint32_t* out)
{
    // Accepts only canonical decimals. The length limit is ten because UINT32_MAX has ten digits.
    // A leading zero is refused unless the text is just "0", so "007" fails and "0" passes.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    // The value is built in 64 bits so that a ten-digit text such as 9999999999 cannot wrap before
    // the UINT32_MAX check below rejects it.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Looks up an instance of the template object by its key when key notation is requested, and by
// its canonical index otherwise. Text that is not a canonical index finds nothing.
object_t* findInstance(object_t* tmpl, std::string_view element, uint32_t flags)
{
    object_t* found = nullptr;
    uint32_t index = 0;
    if (flags & path_attr_key_notation)
        found = tmpl->tmpl->byKey.find(element);
    else if (parseIndex(element, &index))
        found = tmpl->tmpl->byIndex.find(index);
    // An instance still in the created state is not yet committed, so it is not reachable by path.
    return found && found->state != object_state_created ? found : nullptr;
}

} // namespace

// Resolves a path relative to start one element at a time. On a template, each element is first
// tried as an instance and then as a child. Any unresolved element makes the whole call fail with
// not_found.
extern "C" object_t* object_getObject(object_t* start, const char* path, uint32_t pathFlags, int reserved)
{
    if (!start || !path) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return guarded<object_t*>(nullptr, [&]() -> object_t* {
        const char sep = (pathFlags & path_attr_slash_separator) ? '/' : '.';
        std::string_view rest(path);
        // Only one separator is stripped at each end. "..a" keeps ".a", whose empty first element
        // then fails.
        if (!rest.empty() && rest.front() == sep)
            rest.remove_prefix(1);
        if (!rest.empty() && rest.back() == sep)
            rest.remove_suffix(1);
        object_t* obj = start;
        while (obj && !rest.empty()) {
            size_t cut = rest.find(sep);
            std::string_view element = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            // This catches empty elements, as in "a..b", and a doubled trailing separator. For
            // example, "a.." becomes "a." after stripping; the element is "a", a cut exists, and
            // nothing follows it, so the path fails.
            if (element.empty() || (cut != std::string_view::npos && rest.empty())) {
                obj = nullptr;
                break;
            }
            object_t* next = obj->tmpl ? findInstance(obj, element, pathFlags) : nullptr;
            // An element that names no instance falls back to an ordinary child of that name. So
            // on template "Ifs", "Ifs.1" finds instance 1, while a non-index element can still
            // name a child.
            obj = next ? next : dm::findChild(obj, element);
        }
        // A path that is empty, or that is only a separator, never enters the loop and returns
        // start itself.
        if (!obj)
            dm::fail(dmbus_error_not_found);
        return obj;
    });
}

// Builds the path from obj's ancestors, stopping below the object that has no parent. The root
// therefore gives an empty string, and root→A→B gives "A.B" or "A/B". Each name comes from
// object_name with the same flags.
extern "C" bool object_path(const object_t* obj, string_t* out, uint32_t pathFlags)
{
    if (!obj || !out)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        std::vector<const char*> names;
        // Names are collected from leaf to root and then joined in reverse order.
        for (const object_t* o = obj; o && o->parent; o = o->parent)
            names.push_back(object_name(o, pathFlags));
        std::string path;
        const char sep = (pathFlags & path_attr_slash_separator) ? '/' : '.';
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path.empty())
                path += sep;
            path += *it;
        }
        return string_fromChar(out, path.c_str());
    });
}

// Returns a heap copy of the path that the caller frees with free. It returns null if the buffer
// cannot be initialized, if the path cannot be built, or if the copy fails.
extern "C" char* object_pathChar(const object_t* obj, uint32_t pathFlags)
{
    string_t text;
    if (!string_initialize(&text, 64))
        return nullptr;
    char* result = nullptr;
    if (object_path(obj, &text, pathFlags)) {
        result = strdup(string_buffer(&text));
        if (!result)
            dm::fail(dmbus_error_no_memory);
    }
    // The temporary string is cleaned up on every path after it was initialized, including
    // failures.
    string_cleanup(&text);
    return result;
}

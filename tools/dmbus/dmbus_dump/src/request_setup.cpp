/*
 * Builds the request that dmbus_dump sends, from a path and the global appconfig. A path
 * containing any pattern character becomes a find-objects request, and any other path becomes a
 * get-object request; both use appconfig.depth and appconfig.attributes. The comma list in
 * appconfig.parameters is then added name by name. On any failure the partly built request is
 * destroyed, so the caller receives either NULL or a complete request.
 */
#include "request_setup.h"

#include <string.h>

#include <string>
#include <string_view>

#include <tvrtrace/tvrtrace.h>

#include "dmbus_dump.h"

namespace {

/* Every name between the commas; empty ones are skipped. */
bool add_parameters(request_t* req, std::string_view list)
{
    // Example: "a,,b," adds "a" and "b"; the empty field between the commas and the one after the
    // last comma are skipped.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        // The name is copied into a std::string because a string_view slice is not NUL-terminated;
        // that allocation can throw, which dump_createRequest catches.
        if (!name.empty() && !request_addParameter(req, std::string(name).c_str(), nullptr)) {
            return false;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return true;
}

} // namespace

bool dump_isPattern(const char* path)
{
    return path && strpbrk(path, "?*[]+@!") != nullptr;
}

request_t* dump_createRequest(const char* path)
{
    request_t* req = nullptr;
    if (dump_isPattern(path)) {
        TRACE_INFO("Create find objects request");
        // An '=' in a pattern adds bits to the global attributes, so they also stay set for any
        // request created afterwards.
        if (strchr(path, '=')) {
            appconfig.attributes |= 0x6000;
        }
        req = request_create_findObjects("", path, appconfig.depth, appconfig.attributes | 0x1000);
    } else {
        TRACE_INFO("Create get object request");
        req = request_create_getObject(path, appconfig.depth, appconfig.attributes | 0x1000);
    }
    if (!req) {
        TRACE_ERROR("Failed to create request");
        return nullptr;
    }
    // Catches exceptions from add_parameters' string copies so that a C++ exception never crosses
    // into the C-style caller and the request is not leaked.
    try {
        if (appconfig.parameters && !add_parameters(req, appconfig.parameters)) {
            TRACE_ERROR("Failed to create request");
            request_destroy(req);
            return nullptr;
        }
    } catch (...) {
        TRACE_ERROR("Failed to create request");
        request_destroy(req);
        return nullptr;
    }
    return req;
}

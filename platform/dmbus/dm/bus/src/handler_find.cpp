// The default find handler: shell patterns over object paths, optionally
// with a "parameter=value" condition. Patterns are compiled once per
// request and matched without backtracking, so a hostile pattern cannot
// pin the host.
#include <cstdlib>

#include <dmbus/dm/datamodel.h>

#include "bus_select.h"
#include "context_notify.h"
#include "handler_common.h"
#include "pattern.h"

using namespace dmbus::bus;

namespace {

struct Find {
    request_t* req = nullptr;
    peer_info_t* peer = nullptr;
    dmbus::match::Pattern pattern;   // over the path relative to the base
    dmbus::match::Pattern paramPat;  // condition: parameter name pattern
    dmbus::match::Pattern valuePat;  // condition: value pattern
    bool condition = false;
    size_t baseLen = 0;      // of the base path, separator included
    uint32_t flags = 0;
    Selection sel{0};
    bool ok = true;

    bool conditionHolds(object_t* obj)
    {
        for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
            if (!paramPat.matches(parameter_name(p)))
                continue;
            variant_t v{};
            variant_initialize(&v, variant_type_unknown);
            bool hit = false;
            if (parameter_readValue(p, req->uid, &v)) {
                char* text = variant_char(&v);
                hit = text && valuePat.matches(text);
                free(text);
            }
            variant_cleanup(&v);
            if (hit)
                return true;
        }
        return false;
    }

    void visit(object_t* obj, uint32_t depth, bool base)
    {
        if (!ok)
            return;
        if (!base && (!object_isTemplate(obj) || sel.templates)) {
            char* full = object_pathChar(obj, flags);
            if (full) {
                std::string rel = strlen(full) >= baseLen ? std::string(full + baseLen) : std::string();
                free(full);
                if (pattern.matches(rel) && (!condition || conditionHolds(obj)))
                    ok = dmbus_writeObject(peer, req, obj, 1, req->attrs);
            }
        }
        if (depth == 0)
            return;
        uint32_t next = depth == 0xFFFFFFFFu ? depth : depth - 1;
        for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
            if (object_canRead(c, req->uid))
                visit(c, next, false);
        if (object_isTemplate(obj))
            for (object_t* i = object_firstInstance(obj); i; i = object_nextInstance(i))
                if (object_canRead(i, req->uid))
                    visit(i, next, false);
    }
};

}  // namespace

bool default_findObjectsHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!dm || !req || req->side != request_t::Side::served)
        return invalid();
    return guard(false, [&] {
        bool ok = dmbus_replyBegin(peer, req, 0);
        object_t* base = ok ? resolveForReading(datamodel_root(dm), req->path, req->attrs, req->uid) : nullptr;
        if (ok && !base) {
            if (!(req->attrs & request_notify_only))
                ok = dmbus_writeError(peer, req, dmbus_error_not_found, nullptr, req->path.c_str());
        } else if (ok) {
            if (req->attrs & request_notify_all)
                subscribe(req, base);
            if (!(req->attrs & request_notify_only)) {
                Find f;
                f.req = req;
                f.peer = peer;
                f.flags = req->attrs & (path_attr_key_notation | path_attr_slash_separator);
                f.sel = Selection(req->attrs);
                std::string pat = req->pattern;
                char sep = (f.flags & path_attr_slash_separator) ? '/' : '.';
                if (!pat.empty() && pat[0] == sep)
                    pat.erase(0, 1);
                size_t eq = pat.find('=');
                bool compiled = true;
                if ((req->attrs & request_find_condition) && eq != std::string::npos) {
                    std::string lhs = pat.substr(0, eq);
                    compiled = f.valuePat.compile(std::string_view(pat).substr(eq + 1));
                    size_t cut = lhs.rfind(sep);
                    compiled = f.paramPat.compile(cut == std::string::npos ? lhs : lhs.substr(cut + 1)) && compiled;
                    pat = cut == std::string::npos ? std::string("*") : lhs.substr(0, cut);
                    f.condition = true;
                }
                compiled = f.pattern.compile(pat) && compiled;
                if (!compiled) {
                    ok = dmbus_writeError(peer, req, dmbus_error_invalid_value, "pattern too long", nullptr);
                } else {
                    char* basePath = object_pathChar(base, f.flags);
                    f.baseLen = basePath && *basePath ? strlen(basePath) + 1 : 0;
                    free(basePath);
                    f.visit(base, req->depth, true);
                    ok = f.ok;
                }
            }
        }
        if (req->msg)
            ok = dmbus_replyEnd(peer, req) && ok;
        request_setDone(req);
        return ok;
    });
}

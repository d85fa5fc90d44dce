// The default find handler: shell patterns over object paths, optionally
// with a "parameter=value" condition. Patterns are compiled once per
// request and matched without backtracking, so a hostile pattern cannot
// pin the host.
#include <cstdlib>
#include <vector>

#include <dmbus/dm/datamodel.h>

#include "model.h"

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
    std::string_view literal; // what every matching relative path starts with
    bool whole = false;       // the pattern is that text alone
    char sep = '.';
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

    // The children and instances of obj whose path element is e, through
    // the indexes.
    void element(object_t* obj, std::string_view e, std::vector<object_t*>& out) const
    {
        if (e.find(sep) == std::string_view::npos)
            if (object_t* c = dm::findChild(obj, e))
                out.push_back(c);
        if (!obj->tmpl)
            return;
        if (flags & path_attr_key_notation) {
            if (object_t* inst = obj->tmpl->byKey.find(e))
                out.push_back(inst);
        } else if (!e.empty() && e.size() <= 10 && e[0] != '0' &&
                   e.find_first_not_of("0123456789") == std::string_view::npos) {
            uint64_t n = std::strtoull(std::string(e).c_str(), nullptr, 10);
            if (n <= UINT32_MAX)
                if (object_t* inst = obj->tmpl->byIndex.find(static_cast<uint32_t>(n)))
                    out.push_back(inst);
        }
    }

    // A literal start of the pattern picks obj's children through the
    // indexes: false when it does not (the literal ends above them, or more
    // than one element fits it, which the walk keeps in its order).
    bool guided(object_t* obj, size_t relLen, std::vector<object_t*>& out) const
    {
        std::string_view rest = literal;
        if (relLen) {
            if (rest.size() <= relLen || rest[relLen] != sep)
                return false;
            rest.remove_prefix(relLen + 1);
        }
        if (rest.empty())
            return false;
        // Where the pattern goes on past its literal start, an element may
        // run past it too: one without a separator in the rest, or a key
        // (keys may hold the separator). Those take the walk.
        if (!whole && (rest.find(sep) == std::string_view::npos || (obj->tmpl && (flags & path_attr_key_notation))))
            return false;
        // Keys may hold the separator: every cut of the rest is an element.
        for (size_t k = 0; k <= rest.size(); ++k) {
            if (k < rest.size() ? rest[k] != sep : !whole)
                continue;
            element(obj, rest.substr(0, k), out);
            if (out.size() > 1)
                return false;
        }
        return true;
    }

    void child(object_t* c, uint32_t next, size_t relLen)
    {
        const char* name = object_name(c, flags & path_attr_key_notation);
        size_t len = (relLen ? relLen + 1 : 0) + (name ? strlen(name) : 0);
        visit(c, next, false, len);
    }

    void visit(object_t* obj, uint32_t depth, bool base, size_t relLen = 0)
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
        std::vector<object_t*> picked;
        if (guided(obj, relLen, picked)) {
            for (object_t* c : picked)
                if (object_canRead(c, req->uid))
                    child(c, next, relLen);
            return;
        }
        for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
            if (object_canRead(c, req->uid))
                child(c, next, relLen);
        if (object_isTemplate(obj))
            for (object_t* i = object_firstInstance(obj); i; i = object_nextInstance(i))
                if (object_canRead(i, req->uid))
                    child(i, next, relLen);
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
                f.sep = sep;
                f.literal = std::string_view(pat).substr(0, dmbus::match::literalPrefixLength(pat));
                f.whole = f.literal.size() == pat.size();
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

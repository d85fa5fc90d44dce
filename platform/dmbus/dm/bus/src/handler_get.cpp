// The default get handler and its building block.
#include <dmbus/dm/datamodel.h>

#include "bus_select.h"
#include "context_notify.h"
#include "handler_common.h"

namespace dmbus::bus {

object_t* resolve(object_t* root, const std::string& path, uint32_t attrs, uint32_t uid)
{
    object_t* obj = root;
    // An empty path or "/" names root itself. Only the key-notation and slash-separator bits reach
    // object_getObject.
    if (!path.empty() && path != "/")
        obj = object_getObject(root, path.c_str(), attrs & (path_attr_key_notation | path_attr_slash_separator), 0);
    // An unreadable object gives the same not-found error as an absent one, so the reply does not
    // tell them apart.
    if (!obj || !object_canRead(obj, uid)) {
        dmbus_error = dmbus_error_not_found;
        return nullptr;
    }
    return obj;
}

object_t* resolveForReading(object_t* root, const std::string& path, uint32_t attrs, uint32_t uid)
{
    // Unlike resolve, root is returned here without a read check. A null root still falls through
    // to resolve and ends as not found.
    if (root && (path.empty() || path == "/"))
        return root;
    return resolve(root, path, attrs, uid);
}

void gatherError(request_t* req, uint32_t code, const char* info)
{
    // A code of 0 takes dmbus_error, and dmbus_error_invalid_request when that is 0 too.
    if (!code)
        code = dmbus_error ? uint32_t(dmbus_error) : uint32_t(dmbus_error_invalid_request);
    reply_addError(request_reply(req), code, nullptr, info);
}

bool answerErrors(peer_info_t* peer, request_t* req)
{
    reply_t* errors = request_reply(req);
    // The reply's code is the first gathered error's code, and 0 when none was gathered.
    uint32_t code = errors && errors->head ? errors->head->code : 0;
    bool ok = dmbus_replyBegin(peer, req, code);
    ok = ok && default_sendErrorList(peer, req);
    ok = ok && dmbus_replyEnd(peer, req);
    return ok;
}

// Flat answers: one object item per object, children and instances below
// it down to the depth; stubs where the depth ends.
static bool writeFlat(peer_info_t* peer, request_t* req, object_t* obj, uint32_t depth, uint32_t attrs, bool top,
                      const Selection& sel)
{
    bool isRoot = !object_parent(obj);
    // At the top, root with depth above 0 is skipped and only what lies below it is written; for
    // example a get of "" with depth 1 gives root's children and not root. Below the top,
    // templates are written only when sel.templates is set.
    bool item = top ? !(isRoot && depth > 0) : (!object_isTemplate(obj) || sel.templates);
    bool ok = true;
    if (item)
        ok = dmbus_writeObject(peer, req, obj, depth, attrs);
    if (depth == 0 || !ok)
        return ok;
    // An all-ones depth stays all-ones, so the walk never reaches 0 and has no depth limit.
    uint32_t next = depth == 0xFFFFFFFFu ? depth : depth - 1;
    // The recursion stops at the first failed write.
    for (object_t* c = object_firstChild(obj); c && ok; c = object_nextSibling(c))
        if (childSelected(c, sel, false) && object_canRead(c, req->uid))
            ok = writeFlat(peer, req, c, next, attrs, false, sel);
    // Instances are walked only when the selection asks for them, and each one must be readable.
    if (object_isTemplate(obj) && sel.instances)
        for (object_t* i = object_firstInstance(obj); i && ok; i = object_nextInstance(i))
            if (object_canRead(i, req->uid))
                ok = writeFlat(peer, req, i, next, attrs, false, sel);
    return ok;
}

}  // namespace dmbus::bus

using namespace dmbus::bus;

bool default_getObject(peer_info_t* peer, object_t* root, uint32_t depth, uint32_t attrs, request_t* req)
{
    if (!root || !req || req->side != request_t::Side::served)
        return invalid();
    return guard(false, [&] {
        object_t* obj = resolveForReading(root, req->path, attrs, req->uid);
        // With notify-only, a missing object still counts as success and writes nothing.
        if (!obj) {
            // Absence is an answer: the caller may still subscribe (the
            // bridge serves paths its own model never holds).
            if (attrs & request_notify_only)
                return true;
            return dmbus_writeError(peer, req, dmbus_error_not_found, nullptr, req->path.c_str());
        }
        // The subscription is made before the notify-only return, so a notify-only get subscribes
        // without writing objects.
        if (attrs & request_notify_all)
            subscribe(req, obj);
        if (attrs & request_notify_only)
            return true;
        if (attrs & request_get_hierarchical) {
            // A non-root object, or any object at depth 0, is written as one hierarchical item.
            // Root with depth above 0 is written as its selected, readable children, each with one
            // level less.
            if (object_parent(obj) || depth == 0)
                return dmbus_writeObject(peer, req, obj, depth, attrs);
            Selection sel(attrs);
            uint32_t next = depth == 0xFFFFFFFFu ? depth : depth - 1;
            bool ok = true;
            for (object_t* c = object_firstChild(obj); c && ok; c = object_nextSibling(c))
                if (childSelected(c, sel, false) && object_canRead(c, req->uid))
                    ok = dmbus_writeObject(peer, req, c, next, attrs);
            return ok;
        }
        return writeFlat(peer, req, obj, depth, attrs, true, Selection(attrs));
    });
}

bool default_getObjectHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!dm || !req || req->side != request_t::Side::served)
        return invalid();
    // default_getObject runs only after the reply has begun.
    bool ok = dmbus_replyBegin(peer, req, 0);
    ok = ok && default_getObject(peer, datamodel_root(dm), req->depth, req->attrs, req);
    // The reply is ended only when req->msg is set. The request is marked done whether or not the
    // writes succeeded.
    if (req->msg)
        ok = dmbus_replyEnd(peer, req) && ok;
    request_setDone(req);
    return ok;
}

// The default set, add-instance and delete-instance handlers.
#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/function.h>
#include <dmbus/dm/parameter.h>

#include "handler_common.h"
#include "model.h"

using namespace dmbus::bus;

// Stages the request's values on obj; false after gathering errors. Taking,
// the values go from the request into the model instead of being copied
// (only when the bus itself runs the default handler: a plug-in's handler
// that calls it may still read the request after).
static bool stageValues(request_t* req, object_t* obj, bool taking = false)
{
    // Checking goes on past the first failure, so one reply can name every bad argument at once
    // while the result still turns false.
    bool ok = true;
    for (auto* a = argument_valueFirstArgument(&req->params); a; a = argument_valueNextArgument(a)) {
        parameter_t* p = object_getParameter(obj, a->name);
        // A parameter the caller cannot read is reported as not found, the same as a missing one,
        // so the answer does not tell the two apart.
        if (!p || !parameter_canRead(p, req->uid)) {
            gatherError(req, dmbus_error_not_found, a->name);
            ok = false;
        } else if (a->value.type == variant_type_unknown) {
            gatherError(req, dmbus_error_invalid_value, a->name);
            ok = false;
        } else if (!(taking ? dm::writeValueTaking(p, req->uid, &a->value)
                            : parameter_writeValue(p, req->uid, &a->value))) {
            // A failed write is gathered with code 0 instead of a specific code.
            gatherError(req, 0, a->name);
            ok = false;
        }
    }
    return ok;
}

static bool finish(peer_info_t* peer, request_t* req)
{
    // The reply is sent before the request is marked done, and its result becomes the handler's
    // result.
    bool ok = answerErrors(peer, req);
    request_setDone(req);
    return ok;
}

static bool setObject(peer_info_t* peer, datamodel_t* dm, request_t* req, bool taking)
{
    // Only served requests are handled; a view, a null context or a null request gets invalid().
    if (!dm || !req || req->side != request_t::Side::served)
        return invalid();
    // The body runs inside guard, with false as the result it gives when the body cannot complete.
    return guard(false, [&] {
        object_t* obj = resolve(datamodel_root(dm), req->path, req->attrs, req->uid);
        if (!obj) {
            gatherError(req, dmbus_error_not_found, req->path.c_str());
        } else if (!stageValues(req, obj, taking)) {
            // Rolling back discards whatever was staged on obj before the failing argument, so a
            // partly valid set changes nothing.
            object_rollback(obj);
        } else if (!object_commit(obj)) {
            gatherError(req, 0, req->path.c_str());
            object_rollback(obj);
        }
        // Every branch, success included, ends here, so the request is always answered and marked
        // done.
        return finish(peer, req);
    });
}

bool default_setObjectHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    // Values are copied, leaving the request intact for whoever calls this handler.
    return setObject(peer, dm, req, false);
}

namespace dmbus::bus {

bool setObjectTaking(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    // Values are moved out of the request into the model.
    return setObject(peer, dm, req, true);
}

} // namespace dmbus::bus

bool default_createInstanceHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!dm || !req || req->side != request_t::Side::served)
        return invalid();
    return guard(false, [&] {
        object_t* tmpl = resolve(datamodel_root(dm), req->path, req->attrs, req->uid);
        object_t* inst = nullptr;
        if (!tmpl) {
            gatherError(req, dmbus_error_not_found, req->path.c_str());
        } else if (!object_isTemplate(tmpl)) {
            gatherError(req, dmbus_error_not_template, req->path.c_str());
        } else if (!object_canWrite(tmpl, req->uid)) {
            gatherError(req, dmbus_error_access_denied, req->path.c_str());
        } else if (!(inst = object_createInstance(tmpl, req->index, req->key.empty() ? nullptr : req->key.c_str()))) {
            gatherError(req, 0, req->path.c_str());
        } else if (!stageValues(req, inst)) {
            // The rollback goes through the template, under which the instance was created;
            // clearing inst sends control to the error answer below.
            object_rollback(tmpl);
            inst = nullptr;
        } else if (!object_commit(tmpl)) {
            gatherError(req, 0, req->path.c_str());
            object_rollback(tmpl);
            inst = nullptr;
        }
        // Without an instance only the gathered errors are answered.
        if (!inst)
            return finish(peer, req);
        // The first item is the new instance.
        bool ok = dmbus_replyBegin(peer, req, 0);
        // Only the new instance is written, with the hierarchical bit masked out of the caller's
        // attrs.
        ok = ok && dmbus_writeObject(peer, req, inst, 0, req->attrs & ~request_get_hierarchical);
        ok = ok && dmbus_replyEnd(peer, req);
        // The request is marked done whether or not the reply writes succeeded.
        request_setDone(req);
        return ok;
    });
}

bool default_deleteInstanceHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!dm || !req || req->side != request_t::Side::served)
        return invalid();
    return guard(false, [&] {
        object_t* inst = resolve(datamodel_root(dm), req->path, req->attrs, req->uid);
        // The parent is read before object_delete, since commit and rollback of the deletion go
        // through it.
        object_t* tmpl = inst ? object_parent(inst) : nullptr;
        if (!inst) {
            gatherError(req, dmbus_error_not_found, req->path.c_str());
        } else if (!object_isInstance(inst)) {
            gatherError(req, dmbus_error_not_instance, req->path.c_str());
        } else if (!object_canWrite(inst, req->uid)) {
            gatherError(req, dmbus_error_access_denied, req->path.c_str());
        } else if (!object_delete(inst)) {
            gatherError(req, 0, req->path.c_str());
        } else if (!object_commit(tmpl)) {
            gatherError(req, 0, req->path.c_str());
            object_rollback(tmpl);
        }
        return finish(peer, req);
    });
}

// The default execute handler: a plug-in's function called with named
// arguments, answered with its errors and then its return.
#include <cstring>
#include <unordered_map>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/function.h>

#include "handler_common.h"

using namespace dmbus::bus;

// The function's return: errors first, then the value and out-arguments.
static bool answerCall(peer_info_t* peer, request_t* req, const variant_t* value, const argument_value_list_t* outs)
{
    reply_t* errors = request_reply(req);
    uint32_t code = errors && errors->head ? errors->head->code : 0;
    bool ok = dmbus_replyBegin(peer, req, code);
    ok = ok && default_sendErrorList(peer, req);
    // Written straight from the function's own values, not from copies.
    ok = ok && writeFunctionReturn(req, value, outs);
    ok = ok && dmbus_replyEnd(peer, req);
    return ok;
}

static bool refuse(peer_info_t* peer, request_t* req, uint32_t code, const char* info)
{
    gatherError(req, code, info);
    bool ok = answerCall(peer, req, nullptr, nullptr);
    request_setDone(req);
    return ok;
}

bool default_executeFunctionHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!dm || !req || req->side != request_t::Side::served)
        return invalid();
    return guard(false, [&]() -> bool {
        object_t* obj = resolve(datamodel_root(dm), req->path, req->attrs, req->uid);
        if (!obj)
            return refuse(peer, req, dmbus_error_not_found, req->path.c_str());
        function_t* fn = object_getFunction(obj, req->function.c_str());
        if (!fn)
            return refuse(peer, req, dmbus_error_not_found, req->function.c_str());
        if (!function_canExecute(fn, req->uid))
            return refuse(peer, req, dmbus_error_access_denied, req->function.c_str());
        function_handler handler = function_getHandler(fn);
        if (!handler)
            return refuse(peer, req, dmbus_error_not_implemented, req->function.c_str());

        // The arguments leave the request: the function takes what it reads.
        argument_value_list_t args;
        llist_initialize(&args);
        while (argument_value_t* a = argument_valueTakeArgumentFirst(&req->params))
            argument_valueAppend(&args, a);
        // Positional values get the declared names, so that the function
        // finds every argument by name.
        if (!(req->attrs & request_function_named_args) && !function_nameArguments(fn, &args)) {
            argument_valueClear(&args);
            return refuse(peer, req, dmbus_error_invalid_argument, req->function.c_str());
        }
        // What came in, to tell the out-arguments apart afterwards.
        std::unordered_map<argument_value_t*, std::string> given;
        for (auto* a = argument_valueFirstArgument(&args); a; a = argument_valueNextArgument(a))
            given.emplace(a, a->name);

        function_call_t* fcall = fcall_create(peer, req, fn, obj);
        if (!fcall) {
            argument_valueClear(&args);
            return refuse(peer, req, dmbus_error_no_memory, req->function.c_str());
        }
        fcall->frameworkOwned = true;
        variant_t retval{};
        variant_initialize(&retval, variant_type_unknown);
        function_exec_state_t state = handler(fcall, &args, &retval);

        bool ok = true;
        if (req->ended) {
            // Closed while the function ran: nobody to answer.
            fcall_destroy(fcall);
        } else if (state == function_exec_executing) {
            // The function answers later through its call.
            request_setBusy(req);
        } else {
            if (state != function_exec_done) {
                reply_t* errors = request_reply(req);
                if (!errors || !errors->head)
                    gatherError(req, dmbus_error_function_failed, req->function.c_str());
            }
            argument_value_list_t outs;
            llist_initialize(&outs);
            while (argument_value_t* a = argument_valueTakeArgumentFirst(&args)) {
                auto it = given.find(a);
                if (it != given.end() && it->second == a->name)
                    argument_valueDestroy(a);  // an input left unread
                else
                    argument_valueAppend(&outs, a);
            }
            ok = answerCall(peer, req, &retval, &outs);
            argument_valueClear(&outs);
            fcall_destroy(fcall);
            request_setDone(req);
        }
        variant_cleanup(&retval);
        argument_valueClear(&args);
        return ok;
    });
}

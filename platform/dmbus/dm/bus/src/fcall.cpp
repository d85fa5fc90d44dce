// Function-call contexts.
#include <algorithm>

#include "bus_internal.h"

using namespace dmbus::bus;

function_call_t* fcall_create(peer_info_t* peer, request_t* req, function_t* fn, object_t* obj)
{
    // Only a served request that has neither ended nor been destroyed can own calls.
    if (!req || req->side != request_t::Side::served || req->ended || req->destroyed) {
        invalid();
        return nullptr;
    }
    return guard((function_call_t*) nullptr, [&] {
        auto* f = new _function_call_t;
        f->req = req;
        // The request's peer wins over the argument; the argument is used only when the request
        // has none.
        f->peer = req->peer ? req->peer : peer;
        f->fn = fn;
        f->obj = obj;
        f->uid = req->uid;
        // The request keeps its calls in fcalls, and fcall_destroy removes them from it.
        req->fcalls.push_back(f);
        return f;
    });
}

void fcall_destroy(function_call_t* fcall)
{
    if (!fcall)
        return;
    // With no request, the call is just freed.
    if (fcall->req)
        std::erase(fcall->req->fcalls, fcall);
    delete fcall;
}

request_t* fcall_request(const function_call_t* fcall)
{
    return fcall ? fcall->req : nullptr;
}

object_t* fcall_object(const function_call_t* fcall)
{
    return fcall ? fcall->obj : nullptr;
}

function_t* fcall_function(const function_call_t* fcall)
{
    return fcall ? fcall->fn : nullptr;
}

uint32_t fcall_userID(const function_call_t* fcall)
{
    return fcall ? fcall->uid : 0xFFFFFFFFu;
}

peer_info_t* fcall_peer(const function_call_t* fcall)
{
    if (!fcall)
        return nullptr;
    // The peer is known only while the request is.
    return fcall->req ? fcall->req->peer : nullptr;
}

bool fcall_setUserData(function_call_t* fcall, void* data)
{
    if (!fcall)
        return invalid();
    fcall->userData = data;
    return true;
}

void* fcall_userData(const function_call_t* fcall)
{
    return fcall ? fcall->userData : nullptr;
}

bool fcall_setCancelHandler(function_call_t* fcall, fcall_cancelHandler handler)
{
    if (!fcall)
        return invalid();
    fcall->onCancel = handler;
    return true;
}

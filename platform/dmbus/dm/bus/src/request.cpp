// Requests: creation, parameters, accessors and destruction.
#include <dmbus/dm/function.h>

#include "bus_internal.h"
#include "context_notify.h"

using namespace dmbus::bus;

namespace {

// The room of paths past a string's inline size (an instance's path mostly
// is one), kept for the next request as the request itself is; on the
// loop's thread, as the requests' free list. Never destroyed: a request
// may end after the statics.
struct PathRooms {
    // Holds no more than this many spare strings at a time.
    static constexpr size_t keep = 32;
    // A string is recycled only if its capacity is at most this, so unusually long paths give
    // their memory back instead of being hoarded.
    static constexpr size_t upTo = 256;
    std::string at[keep];
    size_t count = 0;
};

PathRooms& pathRooms()
{
    // Allocated once on the first call and never deleted.
    static PathRooms* rooms = new PathRooms;
    return *rooms;
}

}  // namespace

// Its lists start empty and its return value untyped (all zero, as the
// members are initialized).
_request_t::_request_t()
{
    PathRooms& r = pathRooms();
    // Takes the most recently kept string, last in first out. It was cleared before it was kept,
    // so path starts empty but already has room.
    if (r.count)
        path = std::move(r.at[--r.count]);
}

// Each cleanup runs only when there is something to clean up.
_request_t::~_request_t()
{
    if (params.head)
        argument_valueClear(&params);
    if (frArgs.head)
        argument_valueClear(&frArgs);
    if (frValue.type != variant_type_unknown)
        variant_cleanup(&frValue);
    if (reply)
        reply_destroy(reply);
    PathRooms& r = pathRooms();
    // Keeps only strings that hold heap memory, meaning their capacity is above an empty string's.
    // For example, a path that had grown to a capacity of 64 is kept while fewer than 32 are
    // stored, but one with a capacity of 300 is simply freed.
    if (path.capacity() > std::string().capacity() && path.capacity() <= PathRooms::upTo && r.count < PathRooms::keep) {
        path.clear();
        r.at[r.count++] = std::move(path);
    }
}

namespace dmbus::bus {

request_t* newRequest(request_type_t type)
{
    auto* req = new _request_t;
    req->type = type;
    return req;
}

// Takes the request out of every request_list that holds it and deletes the matching nodes,
// leaving req->lists empty.
void unlinkLists(request_t* req)
{
    for (ListNode* node : req->lists) {
        llist_iterator_take(&node->it);
        delete node;
    }
    req->lists.clear();
}

// Breaks every outside link before the delete: list nodes, subscriptions, back-pointers from
// function calls and the sender's taken set. Nothing is left pointing at freed memory.
void freeRequest(request_t* req)
{
    if (!req)
        return;
    unlinkLists(req);
    unsubscribe(req);
    for (function_call_t* f : req->fcalls)
        f->req = nullptr;  // the creator's, and no longer tied to anything
    if (req->detached && req->from)
        req->from->taken.erase(req);
    delete req;
}

void releaseRequest(request_t* req)
{
    // hold counts the callers still using the request. A request_destroy that happens while it is
    // held only marks it, and the last release does the actual freeing.
    if (--req->hold == 0 && req->destroyed)
        freeRequest(req);
}

}  // namespace dmbus::bus

// ---- creation -------------------------------------------------------------------

template <class F>
static request_t* create(request_type_t type, F&& fill)
{
    // If fill throws, the unique_ptr frees the new request and guard returns null.
    return guard((request_t*) nullptr, [&] {
        // Freed again when filling it in runs out of memory.
        std::unique_ptr<request_t> req(newRequest(type));
        fill(req.get());
        return req.release();
    });
}

request_t* request_create_getObject(const char* path, uint32_t depth, uint32_t attrs)
{
    if (!path) {
        invalid();
        return nullptr;
    }
    return create(request_type_get_object, [&](request_t* r) {
        r->path = path;
        r->depth = depth;
        r->attrs = attrs;
    });
}

request_t* request_create_setObject(const char* path, uint32_t attrs)
{
    if (!path) {
        invalid();
        return nullptr;
    }
    return create(request_type_set_object, [&](request_t* r) {
        r->path = path;
        r->attrs = attrs;
    });
}

request_t* request_create_addInstance(const char* templatePath, uint32_t index, const char* key, uint32_t attrs)
{
    if (!templatePath) {
        invalid();
        return nullptr;
    }
    return create(request_type_create_instance, [&](request_t* r) {
        r->path = templatePath;
        r->index = index;
        // A null key is stored as an empty string.
        r->key = key ? key : "";
        r->attrs = attrs;
    });
}

request_t* request_create_deleteInstance(const char* instancePath, uint32_t attrs)
{
    if (!instancePath) {
        invalid();
        return nullptr;
    }
    return create(request_type_delete_instance, [&](request_t* r) {
        r->path = instancePath;
        r->attrs = attrs;
    });
}

request_t* request_create_findObjects(const char* basePath, const char* pattern, uint32_t depth, uint32_t attrs)
{
    if (!basePath || !pattern) {
        invalid();
        return nullptr;
    }
    return create(request_type_find_objects, [&](request_t* r) {
        r->path = basePath;
        r->pattern = pattern;
        r->depth = depth;
        r->attrs = attrs;
    });
}

request_t* request_create_executeFunction(const char* path, const char* function, uint32_t attrs)
{
    // An empty function name is rejected as well as a null one.
    if (!path || !function || !*function) {
        invalid();
        return nullptr;
    }
    return create(request_type_execute_function, [&](request_t* r) {
        r->path = path;
        r->function = function;
        r->attrs = attrs;
    });
}

request_t* request_create_openSession(const char* username)
{
    if (!username) {
        invalid();
        return nullptr;
    }
    return create(request_type_open_session, [&](request_t* r) { r->username = username; });
}

bool request_addParameter(request_t* req, const char* name, const variant_t* value)
{
    // Client and served requests accept parameters. Views and requests already sent do not.
    if (!req || !name || req->side == request_t::Side::view || req->sent)
        return invalid();
    return guard(false, [&] { return appendArgument(&req->params, name, value); });
}

bool dmbus::bus::appendArgument(argument_value_list_t* list, const char* name, const variant_t* value)
{
    // Destroys the argument if copying the value fails, so the list never gets a half-made entry.
    // A null value leaves the argument's value as it was created.
    argument_value_t* a = argument_valueCreate(name);
    if (!a)
        return false;
    if (value && !variant_copy(&a->value, value)) {
        argument_valueDestroy(a);
        return false;
    }
    return argument_valueAppend(list, a);
}

// ---- accessors --------------------------------------------------------------------

request_type_t request_type(const request_t* req)
{
    return req ? req->type : request_type_invalid;
}

uint32_t request_id(const request_t* req)
{
    return req ? req->id : 0;
}

const char* request_path(const request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return req->path.c_str();
}

uint32_t request_depth(const request_t* req)
{
    return req ? req->depth : 0;
}

uint32_t request_attributes(const request_t* req)
{
    return req ? req->attrs : 0;
}

const char* request_functionName(const request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return req->function.c_str();
}

const char* request_pattern(const request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return req->pattern.c_str();
}

uint32_t request_instanceIndex(const request_t* req)
{
    return req ? req->index : 0;
}

const char* request_instanceKey(const request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return req->key.c_str();
}

const char* request_username(const request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return req->username.c_str();
}

argument_value_list_t* request_parameterList(request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return &req->params;
}

uint32_t request_userID(const request_t* req)
{
    // A null request gives all bits set instead of 0, which keeps it apart from a real uid of 0.
    return req ? req->uid : 0xFFFFFFFFu;
}

uint32_t request_getPid(const request_t* req)
{
    return req ? req->pid : 0;
}

bool request_setOnBehalfOf(request_t* req, uint32_t uid)
{
    // Allowed only on a client request that has not been sent yet.
    if (!req || req->side != request_t::Side::client || req->sent)
        return invalid();
    req->onBehalf = true;
    req->uid = uid;
    return true;
}

bool request_setData(request_t* req, void* data)
{
    if (!req)
        return invalid();
    req->data = data;
    return true;
}

void* request_data(const request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    return req->data;
}

// Created on demand only for served requests. For other sides it stays whatever was set before,
// possibly null. If creation fails, the field stays null and the next call tries again.
reply_t* request_reply(request_t* req)
{
    if (!req) {
        invalid();
        return nullptr;
    }
    // The server side gathers errors in it from the start.
    if (!req->reply && req->side == request_t::Side::served)
        req->reply = guard((reply_t*) nullptr, [] { return reply_create(); });
    return req->reply;
}

bool request_isServed(const request_t* req)
{
    return req && req->side == request_t::Side::served;
}

peer_info_t* request_peer(const request_t* req)
{
    return req ? req->peer : nullptr;
}

bool request_setReplyHandler(request_t* req, request_replyHandler handler)
{
    if (!req)
        return invalid();
    req->onReply = handler;
    return true;
}

bool request_setDoneHandler(request_t* req, request_doneHandler handler)
{
    if (!req)
        return invalid();
    req->onDone = handler;
    return true;
}

bool request_setCancelHandler(request_t* req, request_cancelHandler handler)
{
    if (!req)
        return invalid();
    req->onCancel = handler;
    return true;
}

bool request_setDestroyHandler(request_t* req, request_destroyHandler handler)
{
    if (!req)
        return invalid();
    req->onDestroy = handler;
    return true;
}

// ---- destruction -------------------------------------------------------------------

void request_destroy(request_t* req)
{
    // The destroyed flag makes a second call return at once.
    if (!req || req->destroyed)
        return;
    guard(0, [&] {
        switch (req->side) {
        case request_t::Side::view:
            return 0;  // the message's
        case request_t::Side::served:
            // A detached served request has no send state left to end. It is only marked and
            // unlinked, and it is freed now unless someone still holds it.
            if (req->detached) {
                req->destroyed = true;
                unlinkLists(req);
                if (req->hold == 0)
                    freeRequest(req);
            } else {
                endServed(req, true);
            }
            return 0;
        case request_t::Side::client:
            break;
        }
        req->destroyed = true;
        // Removing the id from pending first means a late reply finds no request to deliver to.
        if (BusPeer* bp = req->sentOn) {
            bp->pending.erase(req->id);
            req->sentOn = nullptr;
            // The far side stops working on it.
            if (!bp->gone)
                sendEmpty(bp->peer, dmbus_msg_close, req->id);
        }
        // Raising hold keeps anything running inside the handler from freeing the request under
        // it. Because destroyed is already set, a request_destroy from the handler simply returns.
        if (req->onDestroy && req->data) {
            request_destroyHandler h = req->onDestroy;
            req->hold++;
            h(req, req->data);
            req->hold--;
        }
        // While other holders remain, their last releaseRequest frees the request.
        if (req->hold == 0)
            freeRequest(req);
        return 0;
    });
}

// ---- request lists ----------------------------------------------------------------

bool request_list_initialize(request_list_t* list)
{
    if (!list)
        return invalid();
    return llist_initialize(list);
}

static ListNode* nodeOf(const request_list_t* list, const request_t* req)
{
    // Searches the request's own nodes, one for each list it belongs to, and matches each node by
    // the list its iterator is in.
    for (ListNode* n : req->lists)
        if (llist_iterator_list(&n->it) == list)
            return n;
    return nullptr;
}

void request_list_cleanup(request_list_t* list)
{
    if (!list)
        return;
    // Unlinks every node and removes it from its request's vector. The requests themselves are
    // neither freed nor destroyed.
    while (llist_iterator_t* it = llist_takeFirst(list)) {
        ListNode* node = reinterpret_cast<ListNode*>(it);
        auto& v = node->req->lists;
        std::erase(v, node);
        delete node;
    }
}

bool request_list_add(request_list_t* list, request_t* req)
{
    if (!list || !req || req->destroyed)
        return invalid();
    // A request can belong to many lists, but only once to each. Adding it again gives
    // already_exists.
    if (nodeOf(list, req)) {
        dmbus_error = dmbus_error_already_exists;
        return false;
    }
    return guard(false, [&] {
        auto* node = new ListNode{};
        node->req = req;
        req->lists.push_back(node);
        return llist_append(list, &node->it);
    });
}

bool request_list_remove(request_list_t* list, request_t* req)
{
    if (!list || !req)
        return invalid();
    ListNode* node = nodeOf(list, req);
    if (!node) {
        dmbus_error = dmbus_error_not_found;
        return false;
    }
    // Only the node is deleted. The request stays alive and remains in its other lists.
    llist_iterator_take(&node->it);
    std::erase(req->lists, node);
    delete node;
    return true;
}

request_t* request_list_first(const request_list_t* list)
{
    if (!list) {
        invalid();
        return nullptr;
    }
    llist_iterator_t* it = llist_first(list);
    return it ? reinterpret_cast<ListNode*>(it)->req : nullptr;
}

request_t* request_list_next(const request_list_t* list, const request_t* req)
{
    if (!list || !req) {
        invalid();
        return nullptr;
    }
    // A request that is not in this list gives null without setting dmbus_error, just as reaching
    // the end of the list does.
    ListNode* node = nodeOf(list, req);
    if (!node)
        return nullptr;
    llist_iterator_t* it = llist_iterator_next(&node->it);
    return it ? reinterpret_cast<ListNode*>(it)->req : nullptr;
}

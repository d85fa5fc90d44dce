/* get and find: objects printed as the answer brings them, so that a tree
 * of any size costs no more than one reply message. */
#include <stdio.h>

#include <string>
#include <vector>

#include "ops.h"
#include "output.h"
#include "report.h"

namespace {

struct bus_error {
    uint32_t code;
    std::string description;
    std::string info;
};

/* The objects printed and the errors of one request. With -j the objects
 * form one JSON list of object dumps. */
struct listing {
    bool json = false;
    unsigned objects = 0;
    std::vector<bus_error> errors;
    bool out_of_memory = false;
};

void take_items(reply_t* reply, listing* l)
{
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        switch (reply_item_type(item)) {
        case reply_type_object:
            if (l->json) {
                fputc(l->objects ? ',' : '[', stdout);
                print_object_json(reply_item_object(item));
            } else {
                print_object_lines(reply_item_object(item));
            }
            l->objects++;
            break;
        case reply_type_error:
            l->errors.push_back(
                {reply_item_error(item), reply_item_errorDescription(item), reply_item_errorInfo(item)});
            break;
        default:
            break;
        }
    }
}

/* The reply handler: no exception may go back into the framework. */
bool on_items(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    auto* l = static_cast<listing*>(data);
    try {
        take_items(request_reply(req), l);
    } catch (...) {
        l->out_of_memory = true;
        bus_session::end_wait();
    }
    return true;
}

/* Sends the request, printing its objects; false when it got no whole
 * answer (said). */
bool list_objects(bus_session& bus, const cli_options& options, request_t* req, listing& l)
{
    l.json = options.json;
    if (req) {
        request_setData(req, &l);
        request_setReplyHandler(req, on_items);
    }
    if (await_answer(bus, options.verb, options.target, req)) {
        return true;
    }
    if (l.out_of_memory) {
        say("%s %s: out of memory", options.verb, options.target.c_str());
    }
    return false;
}

bool only_not_found(const listing& l)
{
    for (const bus_error& e : l.errors) {
        if (e.code != dmbus_error_not_found) {
            return false;
        }
    }
    return !l.errors.empty() && l.objects == 0;
}

/* The end of the list and the errors; the exit status. */
int finish(const listing& l, const cli_options& options)
{
    if (l.json && (l.objects || l.errors.empty())) {
        fputs(l.objects ? "]\n" : "[]\n", stdout);
    }
    for (const bus_error& e : l.errors) {
        say_bus_error(options.verb, options.target, e.description.c_str(), e.info.c_str());
    }
    return l.errors.empty() ? exit_ok : exit_failure;
}

} // namespace

int op_get(bus_session& bus, const cli_options& options)
{
    const char* path = options.target.c_str();
    listing by_index;
    request_ptr req(request_create_getObject(path, 0xFFFFFFFFu, 0));
    if (!list_objects(bus, options, req.get(), by_index)) {
        return exit_failure;
    }
    if (!options.target.empty() && only_not_found(by_index)) {
        /* An element that is no index of an instance may be its key. */
        listing by_key;
        request_ptr keyed(request_create_getObject(path, 0xFFFFFFFFu, request_attr_key_notation));
        if (!list_objects(bus, options, keyed.get(), by_key)) {
            return exit_failure;
        }
        if (!only_not_found(by_key)) {
            return finish(by_key, options);
        }
    }
    return finish(by_index, options);
}

int op_find(bus_session& bus, const cli_options& options)
{
    uint32_t attrs = 0;
    if (options.target.find('=') != std::string::npos) {
        attrs |= request_find_condition;
    }
    listing found;
    request_ptr req(request_create_findObjects("", options.target.c_str(), 0xFFFFFFFFu, attrs));
    if (!list_objects(bus, options, req.get(), found)) {
        return exit_failure;
    }
    return finish(found, options);
}

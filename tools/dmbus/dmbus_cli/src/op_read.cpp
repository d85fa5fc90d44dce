/* get, find and list: objects printed as the answer brings them, so that
 * a tree of any size costs no more than one reply message. */
#include <stdio.h>

#include <string>
#include <vector>

#include "ops.h"
#include "output.h"
#include "printable.h"
#include "report.h"
#include "resolve.h"

namespace {

struct bus_error {
    uint32_t code;
    std::string description;
    std::string info;
};

/* How one object is printed: its lines, or with -j one element of the
 * JSON list. */
using object_printer = void (*)(object_t* obj, bool json);

/* The objects printed and the errors of one request. With -j the objects
 * form one JSON list. */
struct listing {
    bool json = false;
    object_printer print = nullptr;
    unsigned objects = 0;
    std::vector<bus_error> errors;
    bool out_of_memory = false;
};

/* get and find: an object dump. */
void print_object(object_t* obj, bool json)
{
    if (json) {
        print_object_json(obj);
    } else {
        print_object_lines(obj);
    }
}

/* list: the path, with -j its kind too (and an instance's key). */
void print_path(object_t* obj, bool json)
{
    std::string path = object_path_text(obj);
    if (!json) {
        printf("%s\n", printable(path.c_str()).c_str());
        return;
    }
    variant_t entry{};
    variant_initialize(&entry, variant_type_map);
    variant_map_t* map = variant_da_map(&entry);
    variant_map_addChar(map, "path", path.c_str());
    variant_map_addChar(map, "kind", object_kind(obj));
    if (object_isInstance(obj)) {
        variant_map_addChar(map, "key", object_name(obj, path_attr_key_notation));
    }
    print_json(&entry);
    variant_cleanup(&entry);
}

void take_items(reply_t* reply, listing* l)
{
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        switch (reply_item_type(item)) {
        case reply_type_object:
            if (l->json) {
                fputc(l->objects ? ',' : '[', stdout);
            }
            l->print(reply_item_object(item), l->json);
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

/* The objects at the path and below, with the request attributes given;
 * an element that is no index of an instance may be its key. */
int read_tree(bus_session& bus, const cli_options& options, uint32_t attrs, object_printer print)
{
    const char* path = options.target.c_str();
    listing by_index;
    by_index.print = print;
    request_ptr req(request_create_getObject(path, 0xFFFFFFFFu, attrs));
    if (!list_objects(bus, options, req.get(), by_index)) {
        return exit_failure;
    }
    if (!options.target.empty() && only_not_found(by_index)) {
        listing by_key;
        by_key.print = print;
        request_ptr keyed(request_create_getObject(path, 0xFFFFFFFFu, attrs | request_attr_key_notation));
        if (!list_objects(bus, options, keyed.get(), by_key)) {
            return exit_failure;
        }
        if (!only_not_found(by_key)) {
            return finish(by_key, options);
        }
    }
    return finish(by_index, options);
}

} // namespace

int op_get(bus_session& bus, const cli_options& options)
{
    return read_tree(bus, options, 0, print_object);
}

int op_list(bus_session& bus, const cli_options& options)
{
    /* Templates too, and no parameter at all. */
    return read_tree(bus, options, request_get_children | request_get_instances | request_get_template_info,
                     print_path);
}

int op_find(bus_session& bus, const cli_options& options)
{
    uint32_t attrs = 0;
    if (options.target.find('=') != std::string::npos) {
        attrs |= request_find_condition;
    }
    listing found;
    found.print = print_object;
    request_ptr req(request_create_findObjects("", options.target.c_str(), 0xFFFFFFFFu, attrs));
    if (!list_objects(bus, options, req.get(), found)) {
        return exit_failure;
    }
    return finish(found, options);
}

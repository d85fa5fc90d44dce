/* watch: the changes below an object, one line each, until stopped. */
#include <stdio.h>
#include <stdlib.h>

#include <dmbus_jsonvp.h>

#include "ops.h"
#include "output.h"
#include "printable.h"
#include "report.h"
#include "resolve.h"

namespace {

// Shared through the request's data pointer between op_watch and the reply handler, and it lives
// on op_watch's stack for the whole exchange. failed turns true on the first error item or caught
// exception and never turns back.
struct watch_state {
    const cli_options* options;
    bool failed;
};

// Gives the named parameter of the notification as value_text shows it, or "null" when the
// notification lacks it. For example, a value change that carries no newValue prints as "changed
// Path.Name=null".
std::string parameter_text(notification_t* n, const char* name)
{
    notification_parameter_t* p = notification_getParameter(n, name);
    return p ? value_text(notification_parameter_variant(p)) : std::string("null");
}

// With -j each notification is a JSON object of its own, holding type, name, path and a parameters
// map, and it ends with a line end. This differs from get and find, whose objects form one list.
void print_json_notification(notification_t* n)
{
    variant_t note{};
    variant_initialize(&note, variant_type_map);
    variant_map_t* map = variant_da_map(&note);
    variant_map_addUInt32(map, "type", notification_type(n));
    variant_map_addChar(map, "name", notification_name(n));
    variant_map_addChar(map, "path", notification_objectPath(n));
    // Parameters are gathered in a separate map that is then added under "parameters", so their
    // names become JSON keys.
    variant_map_t params;
    variant_map_initialize(&params);
    for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
        variant_map_add(&params, notification_parameter_name(p), notification_parameter_variant(p));
    }
    variant_map_addMapMove(map, "parameters", &params);
    print_json(&note);
    fputc('\n', stdout);
    variant_cleanup(&note);
}

/* changed PATH.NAME=VALUE, added PATH, deleted PATH, or for any other
 * kind: notification TYPE NAME PATH NAME=VALUE... */
void print_notification(notification_t* n, bool json)
{
    if (json) {
        print_json_notification(n);
        return;
    }
    // Both the path and the name are escaped by printable. A change of Count at Example.Counter.1
    // to 5 prints "changed Example.Counter.1.Count=5".
    std::string path = printable(notification_objectPath(n));
    std::string name = printable(notification_name(n));
    switch (notification_type(n)) {
    case notify_value_changed:
        printf("changed %s.%s=%s\n", path.c_str(), name.c_str(), parameter_text(n, "newValue").c_str());
        break;
    case notify_object_added:
        printf("added %s\n", path.c_str());
        break;
    case notify_object_deleted:
        printf("deleted %s\n", path.c_str());
        break;
    default:
        // Kinds without a line of their own show their type number and every parameter, so nothing
        // the bus sends is dropped.
        printf("notification %u %s %s", notification_type(n), name.c_str(), path.c_str());
        for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
            printf(" %s=%s", printable(notification_parameter_name(p)).c_str(),
                   value_text(notification_parameter_variant(p)).c_str());
        }
        fputc('\n', stdout);
        break;
    }
}

// Notifications are printed as they come. Error items are only noted during the walk, and all of
// them are said together after it.
void take_items(request_t* req, watch_state* state)
{
    const cli_options& options = *state->options;
    for (reply_item_t* item = reply_firstItem(request_reply(req)); item; item = reply_nextItem(item)) {
        switch (reply_item_type(item)) {
        case reply_type_notification:
            print_notification(reply_item_notification(item), options.json);
            break;
        case reply_type_error:
            state->failed = true;
            break;
        default:
            break;
        }
    }
    // Once failed is true, any later reply also ends up here.
    if (state->failed) {
        /* Refused: there is nothing to wait for. */
        say_error_items(options.verb, options.target, request_reply(req));
        // Ends the wait in bus.exchange, so op_watch stops instead of watching a request the bus
        // refused.
        bus_session::end_wait();
    }
    /* Whoever reads follows each change as it comes. */
    fflush(stdout);
}

/* The reply handler: no exception may go back into the framework. */
bool on_reply(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    // The handler always returns true. A thrown exception, such as a failed allocation while
    // building strings, is said here and stops the watch.
    auto* state = static_cast<watch_state*>(data);
    try {
        take_items(req, state);
    } catch (...) {
        say("%s %s: out of memory", state->options->verb, state->options->target.c_str());
        state->failed = true;
        bus_session::end_wait();
    }
    return true;
}

} // namespace

int op_watch(bus_session& bus, const cli_options& options)
{
    bus_object found;
    // Checks first that the path names an object, trying index notation and then key notation.
    // found.path is always the index form, so a watch named by key still subscribes on the indexed
    // path.
    if (!resolve_object(bus, options.verb, options.target, 0, request_get_parameters, found)) {
        return exit_failure;
    }
    const uint32_t attrs = request_notify_all | request_notify_only | request_notify_no_object_updates;
    request_ptr req(request_create_getObject(found.path.c_str(), 0xFFFFFFFFu, attrs));
    // A request that could not be created is left to answered, for its message and exit status.
    if (!req) {
        return answered(bus, options.verb, options.target, nullptr);
    }
    watch_state state{&options, false};
    request_setData(req.get(), &state);
    request_setReplyHandler(req.get(), on_reply);
    // A stop counts as the normal end of a watch. A cancel is said with its reason, and every
    // other outcome fails without a further message here.
    switch (bus.exchange(req.get(), false)) {
    case outcome::stopped:
        return exit_ok;
    case outcome::cancelled:
        say("%s %s: ended: %s", options.verb, options.target.c_str(), bus.cancel_reason().c_str());
        return exit_failure;
    default:
        return exit_failure;
    }
}

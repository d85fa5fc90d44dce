/* A bus client for the bridge's tests (the bus side of the bridge):
 *
 *   bridge_bus_client call [-2] [--json] [--cancel-after MS] PATH FUNC [TYPE:VALUE...]
 *       prints "return TYPE VALUE" and/or "error 0xCODE DESCRIPTION" lines,
 *       then "done" (or "cancelled", or "closed" after --cancel-after)
 *   bridge_bus_client watch
 *       prints "ready", then one line per standalone notification that reaches
 *       it: "note type=T name=N NAME=VALUE..."
 *   bridge_bus_client sub [-2] PATH [COUNT]
 *       a get with notification bit 0x40; prints the answer's error items,
 *       "ready" once it is done, then one line per notification:
 *       "notify type=T name=N path=P parameters=[...]", and ends after
 *       COUNT notifications, at a cancel or at SIGTERM
 *
 * TYPE is string, int16, int32, int64, uint8, uint16, uint32, uint64, bool or
 * double. Values print as JSON-like text: strings quoted, lists [a,b], maps
 * {k:v}, untyped null; with --json, as the JSON writer of libdmbus_jsonvp
 * writes them. */
#include <dmbus/dmbus.h>
#include <dmbus_jsonvp.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool json = false;
// Set true by on_done in call mode, by on_cancel in either mode, or by the --cancel-after timer;
// any of these ends the main loop.
bool finished = false;
// Set once the done handler has run; the COUNT limit of sub mode is only checked after this, so
// early notifications cannot end the loop before "ready" is printed.
bool ready = false;
// Set by the SIGTERM handler and polled every 20 ms pass of both event loops.
bool stop = false;
// Counts notification items printed by print_items; sub mode compares it with COUNT.
int notifications = 0;

// Writes the value with the jsonvp writer into a memory stream, giving "?" if the stream cannot be
// opened or the writer reports failure.
std::string showJson(const variant_t* v)
{
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f) {
        return "?";
    }
    bool ok = jsonvp_writeStream(f, v);
    // open_memstream only fills text and len on flush or close, so the stream must be closed
    // before they are read.
    fclose(f);
    std::string out = ok ? std::string(text, len) : "?";
    free(text);
    return out;
}

// Arrays and maps recurse into their items; other scalar types go through variant_char, whose
// returned buffer is freed here. Example: a list holding int32 1 and string "a" prints as [1,"a"].
std::string show(const variant_t* v)
{
    if (json) {
        return showJson(v);
    }
    switch (variant_type(v)) {
    case variant_type_unknown: return "null";
    case variant_type_string: return std::string("\"") + (variant_da_char(v) ? variant_da_char(v) : "") + "\"";
    case variant_type_array: {
        std::string out = "[";
        for (variant_list_iterator_t* it = variant_list_first(v->data.list); it; it = variant_list_iterator_next(it)) {
            // A size above 1 means an item already follows "[", so the first item gets no comma:
            // "[" then "[1" then "[1,\"a\"".
            out += (out.size() > 1 ? "," : "") + show(&it->data);
        }
        return out + "]";
    }
    case variant_type_map: {
        std::string out = "{";
        for (variant_map_iterator_t* it = variant_map_first(v->data.map); it; it = variant_map_iterator_next(it)) {
            // Keys print unquoted, so a map {x: 5} prints as {x:5}.
            out += (out.size() > 1 ? "," : "") + std::string(variant_map_iterator_key(it)) + ":" + show(&it->data);
        }
        return out + "}";
    }
    default: {
        char* text = variant_char(v);
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    }
}

const char* type_name(const variant_t* v)
{
    static const char* names[] = {"unknown", "string", "int8", "int16", "int32", "int64", "uint8",
                                  "uint16", "uint32", "uint64", "bool", "double", "date_time", "array",
                                  "map", "reference", "array_reference", "map_reference", "fd", "bytes"};
    // The numeric type indexes the 20-entry table directly; any value past its end prints "?".
    unsigned t = variant_type(v);
    return t < sizeof(names) / sizeof(names[0]) ? names[t] : "?";
}

// Walks every item of one reply: errors and function returns give one line each, notification
// items print only their "parameters" parameter (or "none"), and other item types are skipped.
// Stdout is flushed once per reply.
void print_items(reply_t* reply)
{
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        switch (reply_item_type(item)) {
        case reply_type_error:
            printf("error 0x%x %s\n", reply_item_error(item), reply_item_errorDescription(item));
            break;
        case reply_type_function_return: {
            variant_t* value = reply_item_returnValue(item);
            printf("return %s %s\n", type_name(value), show(value).c_str());
            break;
        }
        case reply_type_notification: {
            notification_t* n = reply_item_notification(item);
            notification_parameter_t* p = notification_getParameter(n, "parameters");
            printf("notify type=%u name=%s path=%s parameters=%s\n", notification_type(n), notification_name(n),
                   notification_objectPath(n), p ? show(notification_parameter_variant(p)).c_str() : "none");
            notifications++;
            break;
        }
        default:
            break;
        }
    }
    fflush(stdout);
}

// Installed only in sub mode, so notifications that arrive before the done handler are printed as
// they come.
bool on_reply(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    print_items(request_reply(req));
    return true;
}

// Sub mode stores the request itself as its data, so a non-null data pointer marks a subscription:
// it prints "ready" and keeps the loop running, while call mode prints "done" and finishes.
bool on_done(request_t* req, dmbus_t*, peer_info_t*, void* sub)
{
    print_items(request_reply(req));
    printf(sub ? "ready\n" : "done\n");
    fflush(stdout);
    finished = !sub;
    ready = true;
    return true;
}

void on_cancel(request_t*, void*)
{
    printf("cancelled\n");
    fflush(stdout);
    finished = true;
}

bool on_note(dmbus_t*, peer_info_t*, notification_t* n)
{
    // Used only in watch mode; all of the notification's parameters are joined on one line in the
    // order the iterator gives them.
    std::string line = "note type=" + std::to_string(notification_type(n)) + " name=" + notification_name(n);
    for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
        line += std::string(" ") + notification_parameter_name(p) + "=" + show(notification_parameter_variant(p));
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    return true;
}

void on_term(int)
{
    stop = true;
}

bool add_argument(request_t* req, const char* spec)
{
    // Only the first colon splits, so "string:a:b" sends the string "a:b"; a spec without a colon
    // is rejected.
    const char* colon = strchr(spec, ':');
    if (!colon) {
        return false;
    }
    std::string type(spec, size_t(colon - spec));
    const char* text = colon + 1;
    variant_t in{};
    variant_t out{};
    // The value starts as a string variant and is converted to the requested type on a copy. For
    // example, "int32:7" becomes int32 7.
    variant_setChar(&in, text);
    variant_type_t target = type == "string" ? variant_type_string : type == "int16" ? variant_type_int16
                          : type == "int32"  ? variant_type_int32   : type == "int64" ? variant_type_int64
                          : type == "uint8"  ? variant_type_uint8   : type == "uint16" ? variant_type_uint16
                          : type == "uint32" ? variant_type_uint32  : type == "uint64" ? variant_type_uint64
                          : type == "bool"   ? variant_type_bool    : type == "double" ? variant_type_double
                                             : variant_type_unknown;
    variant_copy(&out, &in);
    // Short-circuits: an unknown type or a failed conversion skips request_addParameter, and both
    // variants are cleaned up in every case.
    bool ok = target != variant_type_unknown && variant_setType(&out, target) && request_addParameter(req, "", &out);
    variant_cleanup(&in);
    variant_cleanup(&out);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering lets a test reading through a pipe see each line as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        return 2;
    }
    std::string mode = argv[1];
    int i = 2;
    uint32_t attrs = request_attr_key_notation;
    long cancelAfter = -1;
    // Options are read only up to the first argument without a leading dash; unknown options and a
    // --cancel-after with no value after it are skipped.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-2") == 0) {
            attrs |= request_attr_slash_separator;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--cancel-after") == 0 && i + 1 < argc) {
            cancelAfter = strtol(argv[++i], nullptr, 10);
        }
    }
    // Every mode but watch needs a PATH.
    if (i >= argc && mode != "watch") {
        return 2;
    }
    const char* path = i < argc ? argv[i++] : "";
    signal(SIGTERM, on_term);
    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("bridge_bus_client", 0, nullptr);
    // The bus address comes from the environment variable named by DMBUS_ENV_SYSTEM.
    peer_info_t* bus = connection_connectToIPC(dmbus_connection(ctx), getenv(DMBUS_ENV_SYSTEM));
    if (!bus) {
        printf("no system bus\n");
        return 1;
    }
    request_t* req = nullptr;
    int wanted = -1;
    llist_t list;
    llist_initialize(&list);
    // Both event loops wait on and handle this one-entry list, which holds the connection's
    // iterator.
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    if (mode == "watch") {
        dmbus_setNotifyHandler(ctx, on_note);
        /* A round trip: the router knows us before "ready". */
        request_t* root = request_create_getObject("", 0, 0);
        request_setDoneHandler(root, [](request_t*, dmbus_t*, peer_info_t*, void*) {
            printf("ready\n");
            fflush(stdout);
            return true;
        });
        dmbus_sendRequest(ctx, bus, root);
        while (!stop) {
            // A negative wait result skips handling for that pass; the loop runs until SIGTERM.
            if (connection_waitForEvents_r(&list, 20, nullptr, nullptr) >= 0) {
                connection_handleEvents_r(&list, nullptr, nullptr);
            }
        }
        request_destroy(root);
        llist_cleanup(&list);
        dmbus_destroy(ctx);
        connection_exitLibrary();
        return 0;
    }
    // Call without FUNC, and any unknown mode, falls through to exit code 2.
    if (mode == "call" && i < argc) {
        req = request_create_executeFunction(path, argv[i++], attrs);
        for (; i < argc; i++) {
            if (!add_argument(req, argv[i])) {
                printf("bad argument %s\n", argv[i]);
                return 2;
            }
        }
    } else if (mode == "sub") {
        req = request_create_getObject(path, 0, attrs | request_notify_value_changed);
        request_setData(req, req);
        request_setReplyHandler(req, on_reply);
        // COUNT is optional; -1 means there is no limit, and 0 ends the run as soon as "ready" is
        // printed.
        wanted = i < argc ? atoi(argv[i]) : -1;
    } else {
        return 2;
    }
    request_setDoneHandler(req, on_done);
    request_setCancelHandler(req, on_cancel);
    if (!dmbus_sendRequest(ctx, bus, req)) {
        printf("send failed 0x%x\n", dmbus_error);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    // Example: "sub /X 2" keeps looping until the done handler has run and two notifications have
    // been printed.
    while (!finished && !stop && !(ready && wanted >= 0 && notifications >= wanted)) {
        if (connection_waitForEvents_r(&list, 20, nullptr, nullptr) >= 0) {
            connection_handleEvents_r(&list, nullptr, nullptr);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The elapsed time is checked only once per pass of up to 20 ms, so the cancel lands at or
        // a little after the given time.
        if (cancelAfter >= 0 && !finished && ms.count() >= cancelAfter) {
            /* Gives the request up: the far side gets a close. */
            request_destroy(req);
            req = nullptr;
            printf("closed\n");
            finished = true;
        }
    }
    // req is null after a --cancel-after, so the request is never destroyed twice.
    if (req) {
        request_destroy(req);
    }
    /* One more pass: a close goes out before the connection does. */
    if (connection_waitForEvents_r(&list, 20, nullptr, nullptr) >= 0) {
        connection_handleEvents_r(&list, nullptr, nullptr);
    }
    // The list goes first, then the context, then the library.
    llist_cleanup(&list);
    dmbus_destroy(ctx);
    connection_exitLibrary();
    return 0;
}

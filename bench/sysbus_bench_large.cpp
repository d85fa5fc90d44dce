// Large values both ways: a get of one long string parameter and a call
// that returns many strings, through the router and through a dbus-daemon.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dmbus/dmbus.h>

#include "sysbus_bench.h"

namespace sysbus_bench {

namespace {

// The same string serves as the D-Bus well-known name and as the interface, both in the client's
// method calls and in the server's is_method_call checks.
const char* kName = "org.gw.Large";
const char* kPath = "/org/gw/Large";

// The answer the benchmark expects: the text's length, or the list's size.
bool checkAnswer(request_t* req, LargeKind kind, size_t expect)
{
    // Only the first item of the reply is looked at; the text kind needs an object item and the
    // list kind a function-return item, and any other item type fails the check.
    reply_item_t* item = reply_firstItem(request_reply(req));
    if (kind == LargeKind::text) {
        if (reply_item_type(item) != reply_type_object)
            return false;
        parameter_t* p = object_getParameter(reply_item_object(item), "Text");
        // A missing Text parameter gives a null text, which fails the check before strlen is
        // reached.
        const char* text = p ? variant_da_char(parameter_getValue(p)) : nullptr;
        return text && std::strlen(text) == expect;
    }
    if (reply_item_type(item) != reply_type_function_return)
        return false;
    variant_list_t* list = variant_da_list(reply_item_returnValue(item));
    return list && variant_list_size(list) == expect;
}

}  // namespace

uint64_t busLargeClient(LargeKind kind, size_t expect, const std::function<double()>& ready)
{
    BusClient client;
    if (!client.bus)
        return 0;
    // ready() is called only once the client is connected, so setup stays outside the timed
    // window; it returns the absolute deadline on the now() clock.
    double deadline = ready();
    uint64_t count = 0;
    while (now() < deadline) {
        // A fresh request is built and destroyed on each pass: a get of Large with its parameters
        // for text, or a call of Large's List function for list.
        request_t* req = kind == LargeKind::text ? request_create_getObject("Large", 0, request_get_parameters)
                                                 : request_create_executeFunction("Large", "List", 0);
        // A failed call or a wrong answer ends the loop, so the count holds only verified round
        // trips and the failing one is not counted.
        bool ok = client.call(req) && checkAnswer(req, kind, expect);
        request_destroy(req);
        if (!ok) {
            std::fprintf(stderr, "unexpected answer\n");
            break;
        }
        count++;
    }
    return count;
}

uint64_t dbusLargeClient(const std::string& address, LargeKind kind, size_t expect,
                         const std::function<double()>& ready)
{
    DBusConnection* conn = openDbus(address);
    if (!conn)
        return 0;
    double deadline = ready();
    uint64_t count = 0;
    // One DBusError serves every pass; it is read only after a failure ends the loop and is freed
    // once at the end.
    DBusError err;
    dbus_error_init(&err);
    const char* method = kind == LargeKind::text ? "Text" : "List";
    while (now() < deadline) {
        DBusMessage* call = dbus_message_new_method_call(kName, kPath, kName, method);
        // A timeout of -1 asks libdbus for its default timeout; the call blocks until the reply or
        // an error arrives.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, -1, &err);
        dbus_message_unref(call);
        bool ok = reply != nullptr;
        if (ok && kind == LargeKind::text) {
            const char* text = nullptr;
            // The returned string points into the reply, so strlen has to run before the reply is
            // unreffed below.
            ok = dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
                 std::strlen(text) == expect;
        } else if (ok) {
            char** items = nullptr;
            int n = 0;
            // The string array is returned as an allocated copy, which is released right after the
            // size check.
            ok = dbus_message_get_args(reply, &err, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &n,
                                       DBUS_TYPE_INVALID) &&
                 size_t(n) == expect;
            dbus_free_string_array(items);
        }
        if (reply)
            dbus_message_unref(reply);
        if (!ok) {
            // When the failure was a length or count mismatch rather than a D-Bus error,
            // err.message is still null and the generic text is printed.
            std::fprintf(stderr, "D-Bus call: %s\n", err.message ? err.message : "unexpected answer");
            break;
        }
        count++;
    }
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return count;
}

// The same answers as sysbus_test_server --large BYTES --list N gives.
int dbusLargeServer(const std::string& address, size_t bytes, unsigned n)
{
    DBusConnection* conn = serveDbus(address, kName);
    if (!conn)
        return 1;
    // Every 64th byte is a letter cycling a to z over an otherwise all-'x' text; for 200 bytes,
    // offsets 0, 64, 128 and 192 hold a, b, c and d.
    std::string text(bytes, 'x');
    for (size_t i = 0; i < bytes; i += 64)
        text[i] = char('a' + (i / 64) % 26);
    // READY goes out only after the text is built, so whoever reads stdout knows calls can be
    // answered.
    std::printf("READY\n");
    std::fflush(stdout);
    // This loop blocks until traffic arrives and ends when the connection closes; each time round
    // it handles every queued message.
    while (dbus_connection_read_write(conn, -1)) {
        while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
            DBusMessage* reply = nullptr;
            // Any other message gets no reply, since reply stays null, but it is still unreffed
            // below.
            if (dbus_message_is_method_call(msg, kName, "Text")) {
                reply = dbus_message_new_method_return(msg);
                const char* s = text.c_str();
                dbus_message_append_args(reply, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
            } else if (dbus_message_is_method_call(msg, kName, "List")) {
                // Built per call, as the bus plug-in builds its list.
                std::vector<std::string> items(n);
                // ptrs point into the strings in items, so items must stay alive until append_args
                // has copied them.
                std::vector<const char*> ptrs(n);
                char buf[32];
                for (unsigned i = 0; i < n; i++) {
                    // For example, i = 7 gives "item-00000007", 13 characters, well inside buf.
                    std::snprintf(buf, sizeof buf, "item-%08u", i);
                    items[i] = buf;
                    ptrs[i] = items[i].c_str();
                }
                reply = dbus_message_new_method_return(msg);
                // For arrays, append_args takes the address of the pointer to the elements,
                // followed by the count as an int.
                const char** p = ptrs.data();
                int count = int(n);
                dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &p, count, DBUS_TYPE_INVALID);
            }
            if (reply) {
                // dbus_connection_send only queues the reply; it is written out by the next
                // dbus_connection_read_write.
                dbus_connection_send(conn, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(msg);
        }
    }
    return 0;
}

}  // namespace sysbus_bench

// The bus client and the D-Bus pair it is measured against. Both answers
// carry the same five values: a string, a uint32, a bool, an int32, a string.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dmbus/dmbus.h>

#include "raw_bus.h"
#include "sysbus_bench.h"

namespace sysbus_bench {

namespace {

bool doneFlag = false;

bool onDone(request_t*, dmbus_t*, peer_info_t*, void*)
{
    doneFlag = true;
    return true;
}

void onCancel(request_t*, void*)
{
    doneFlag = true;
}

const char* kName = "org.gw.Bench";
const char* kPath = "/org/gw/Bench";

}  // namespace

BusClient::BusClient()
{
    connection_initLibrary();
    ctx = dmbus_create("sysbus_bench", 0, nullptr);
    bus = connection_connectToIPC(dmbus_connection(ctx), std::getenv(DMBUS_ENV_SYSTEM));
    llist_initialize(&loop);
    llist_append(&loop, connection_getIterator(dmbus_connection(ctx)));
}

BusClient::~BusClient()
{
    llist_cleanup(&loop);
    dmbus_destroy(ctx);
    connection_exitLibrary();
}

bool BusClient::call(request_t* req)
{
    request_setDoneHandler(req, onDone);
    request_setCancelHandler(req, onCancel);
    doneFlag = false;
    if (!dmbus_sendRequest(ctx, bus, req))
        return false;
    while (!doneFlag)
        if (connection_waitForEvents_r(&loop, 0, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&loop, nullptr, nullptr);
    return true;
}

DBusConnection* openDbus(const std::string& address)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    if (!conn || !dbus_bus_register(conn, &err)) {
        std::fprintf(stderr, "D-Bus: %s\n", err.message ? err.message : "no connection");
        dbus_error_free(&err);
        return nullptr;
    }
    return conn;
}

DBusConnection* serveDbus(const std::string& address, const char* name)
{
    DBusConnection* conn = openDbus(address);
    if (!conn)
        return nullptr;
    DBusError err;
    dbus_error_init(&err);
    if (dbus_bus_request_name(conn, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "D-Bus: %s not owned\n", name);
        dbus_error_free(&err);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return nullptr;
    }
    return conn;
}

uint64_t busClient(const std::function<double()>& ready, const std::string& path, size_t params)
{
    BusClient client;
    if (!client.bus)
        return 0;
    double deadline = ready();
    uint64_t count = 0;
    while (now() < deadline) {
        request_t* req = request_create_getObject(path.c_str(), 0, request_get_parameters);
        if (!client.call(req)) {
            request_destroy(req);
            break;
        }
        reply_t* reply = request_reply(req);
        reply_item_t* item = reply_firstItem(reply);
        if (reply_item_type(item) != reply_type_object || object_parameterCount(reply_item_object(item)) != params) {
            std::fprintf(stderr, "unexpected answer\n");
            request_destroy(req);
            break;
        }
        request_destroy(req);
        count++;
    }
    return count;
}

uint64_t dbusClient(const std::string& address, const std::function<double()>& ready)
{
    DBusConnection* conn = openDbus(address);
    if (!conn)
        return 0;
    double deadline = ready();
    uint64_t count = 0;
    DBusError err;
    dbus_error_init(&err);
    while (now() < deadline) {
        DBusMessage* call = dbus_message_new_method_call(kName, kPath, kName, "Get");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, -1, &err);
        dbus_message_unref(call);
        const char *s1 = nullptr, *s5 = nullptr;
        dbus_uint32_t u2 = 0;
        dbus_bool_t b3 = false;
        dbus_int32_t i4 = 0;
        if (!reply || !dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &s1, DBUS_TYPE_UINT32, &u2,
                                             DBUS_TYPE_BOOLEAN, &b3, DBUS_TYPE_INT32, &i4, DBUS_TYPE_STRING, &s5,
                                             DBUS_TYPE_INVALID)) {
            std::fprintf(stderr, "D-Bus call: %s\n", err.message ? err.message : "no reply");
            if (reply)
                dbus_message_unref(reply);
            break;
        }
        dbus_message_unref(reply);
        count++;
    }
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return count;
}

int dbusServer(const std::string& address)
{
    DBusConnection* conn = serveDbus(address, kName);
    if (!conn)
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    const char* s1 = "10";
    dbus_uint32_t u2 = 11;
    dbus_bool_t b3 = true;
    dbus_int32_t i4 = 13;
    const char* s5 = "14";
    while (dbus_connection_read_write(conn, -1)) {
        while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
            if (dbus_message_is_method_call(msg, kName, "Get")) {
                DBusMessage* reply = dbus_message_new_method_return(msg);
                dbus_message_append_args(reply, DBUS_TYPE_STRING, &s1, DBUS_TYPE_UINT32, &u2, DBUS_TYPE_BOOLEAN,
                                         &b3, DBUS_TYPE_INT32, &i4, DBUS_TYPE_STRING, &s5, DBUS_TYPE_INVALID);
                dbus_connection_send(conn, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(msg);
        }
    }
    return 0;
}

bool busSizes(size_t* req, size_t* reply)
{
    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("sysbus_bench", 0, nullptr);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    request_t* r = request_create_getObject("Bench", 0, request_get_parameters);
    std::string frame = sysbus_test::captureFrame(ctx, &list, r, "/tmp");
    request_destroy(r);
    llist_cleanup(&list);
    sysbus_test::RawBus raw;
    bool ok = !frame.empty() && raw.connect(std::getenv(DMBUS_ENV_SYSTEM)) && raw.send(frame);
    *req = frame.size();
    *reply = 0;
    while (ok) {
        dmbus_message_t* msg = raw.next(5000);
        if (!msg)
            break;
        size_t len = 0;
        dmbus_message_frame(msg, &len);
        *reply += len;
        int type = dmbus_message_type(msg);
        dmbus_message_destroy(msg);
        if (type == dmbus_msg_done)
            break;
    }
    dmbus_destroy(ctx);
    connection_exitLibrary();
    return ok && *reply > 0;
}

}  // namespace sysbus_bench

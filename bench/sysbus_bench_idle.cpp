// Idle load: connected clients that sit there while others are measured.
// Bus clients ask once (a get of "/"), so the router has accepted and seen
// each; D-Bus clients say Hello. Both hold their connections until killed.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <dmbus/dmbus.h>

#include "raw_bus.h"
#include "sysbus_bench.h"

namespace sysbus_bench {

namespace {

void ready()
{
    std::printf("READY\n");
    std::fflush(stdout);
}

}  // namespace

bool connectAskingOnce(int clients, std::vector<std::unique_ptr<sysbus_test::RawBus>>& held)
{
    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("sysbus_bench", 0, nullptr);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    request_t* req = request_create_getObject("/", 0, 0);
    std::string frame = sysbus_test::captureFrame(ctx, &list, req, "/tmp");
    request_destroy(req);
    llist_cleanup(&list);
    dmbus_destroy(ctx);
    connection_exitLibrary();
    if (frame.empty())
        return false;
    for (int i = 0; i < clients; i++) {
        auto raw = std::make_unique<sysbus_test::RawBus>();
        if (!raw->connect(std::getenv(DMBUS_ENV_SYSTEM)) || !raw->send(frame)) {
            std::fprintf(stderr, "client %d: no connection\n", i);
            return false;
        }
        while (dmbus_message_t* msg = raw->next(5000)) {
            int type = dmbus_message_type(msg);
            dmbus_message_destroy(msg);
            if (type == dmbus_msg_done)
                break;
        }
        held.push_back(std::move(raw));
    }
    return true;
}

int idleBus(int clients)
{
    std::vector<std::unique_ptr<sysbus_test::RawBus>> held;
    if (!connectAskingOnce(clients, held))
        return 1;
    ready();
    for (;;)
        pause();
}

int idleDbus(const std::string& address, int clients)
{
    std::vector<DBusConnection*> held;
    for (int i = 0; i < clients; i++) {
        DBusError err;
        dbus_error_init(&err);
        DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
        if (!conn || !dbus_bus_register(conn, &err)) {
            std::fprintf(stderr, "idle D-Bus client %d: %s\n", i, err.message ? err.message : "no connection");
            dbus_error_free(&err);
            return 1;
        }
        held.push_back(conn);
    }
    ready();
    for (;;)
        pause();
}

}  // namespace sysbus_bench

// A bus client for the router tests, run as its own process (under another
// uid, or to be killed while its request is open).
//
//   sysbus_test_client who PATH          execute Who; prints RET <text> | ERR <code>, DONE
//   sysbus_test_client forge PATH U P    the same through a raw frame that claims uid U, pid P
//   sysbus_test_client behalf PATH U     execute Who as a request made for uid U
//   sysbus_test_client hold PATH         execute Hold; prints SENT and waits to be killed
//   sysbus_test_client setting PATH      a change-setting notification, then who PATH
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dmbus/dmbus.h>

#include "raw_bus.h"

namespace {

bool finished = false;

void printItems(reply_t* reply)
{
    for (reply_item_t* it = reply_firstItem(reply); it; it = reply_nextItem(it)) {
        if (reply_item_type(it) == reply_type_error) {
            std::printf("ERR 0x%x\n", reply_item_error(it));
        } else if (reply_item_type(it) == reply_type_function_return) {
            char* text = variant_char(reply_item_returnValue(it));
            std::printf("RET %s\n", text ? text : "");
            std::free(text);
        }
    }
}

bool onDone(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    printItems(request_reply(req));
    finished = true;
    return true;
}

void onCancel(request_t*, void*)
{
    std::printf("CANCELLED\n");
    finished = true;
}

int viaFramework(dmbus_t* ctx, peer_info_t* bus, const char* path, const char* fn, bool wait,
                 const char* behalf = nullptr)
{
    request_t* req = request_create_executeFunction(path, fn, 0);
    if (behalf)
        request_setOnBehalfOf(req, uint32_t(std::strtoul(behalf, nullptr, 0)));
    request_setDoneHandler(req, onDone);
    request_setCancelHandler(req, onCancel);
    if (!dmbus_sendRequest(ctx, bus, req))
        return 1;
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    if (!wait) {
        if (connection_waitForEvents_r(&list, -1, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&list, nullptr, nullptr);
        std::printf("SENT\n");
    }
    while (!finished || !wait) {
        if (connection_waitForEvents_r(&list, 0, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&list, nullptr, nullptr);
    }
    llist_cleanup(&list);
    request_destroy(req);
    std::printf("DONE\n");
    return 0;
}

int forged(dmbus_t* ctx, const char* path, uint32_t uid, uint32_t pid)
{
    request_t* req = request_create_executeFunction(path, "Who", 0);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    std::string frame = sysbus_test::captureFrame(ctx, &list, req, "/tmp");
    llist_cleanup(&list);
    request_destroy(req);
    sysbus_test::RawBus raw;
    if (frame.empty() || !raw.connect(std::getenv(DMBUS_ENV_SYSTEM)) ||
        !raw.send(sysbus_test::withIdentity(frame, uid, pid)))
        return 1;
    while (dmbus_message_t* msg = raw.next(10000)) {
        int type = dmbus_message_type(msg);
        if (type == dmbus_msg_reply)
            printItems(dmbus_message_reply(msg));
        dmbus_message_destroy(msg);
        if (type == dmbus_msg_done || type == dmbus_msg_cancel)
            break;
    }
    std::printf("DONE\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("sysbus_test_client", 0, nullptr);
    int rc = 2;
    if (mode == "forge" && argc >= 5) {
        rc = forged(ctx, argv[2], uint32_t(std::strtoul(argv[3], nullptr, 0)),
                    uint32_t(std::strtoul(argv[4], nullptr, 0)));
    } else if (mode == "who" || mode == "hold" || mode == "setting" || (mode == "behalf" && argc >= 4)) {
        peer_info_t* bus = connection_connectToIPC(dmbus_connection(ctx), std::getenv(DMBUS_ENV_SYSTEM));
        if (bus && mode == "setting") {
            notification_t* n = notification_create(notify_application_change_setting);
            notification_addParameter(n, notification_parameter_create("TraceLevel", "500"));
            dmbus_sendNotification(ctx, bus, 0, n);
            notification_destroy(n);
            mode = "who";
        }
        bool who = mode == "who" || mode == "behalf";
        rc = bus ? viaFramework(ctx, bus, argv[2], who ? "Who" : "Hold", who, mode == "behalf" ? argv[3] : nullptr)
                 : 1;
    }
    dmbus_destroy(ctx);
    connection_exitLibrary();
    return rc;
}

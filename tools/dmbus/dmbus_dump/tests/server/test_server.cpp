/* A small bus server for the dump tool's transcripts. It serves an
 * in-memory model with the framework's default handlers, announces its
 * top-level object on the system bus ($DMBUS_SYSTEM) and changes the model
 * on signals, so a transcript can watch notifications:
 *   SIGUSR1  Device.A grows by one (a value-changed notification)
 *   SIGUSR2  a new Device.User instance "carol" (object added)
 *   SIGHUP   a custom notification (type 100) to every peer
 *   SIGINT, SIGTERM  stop
 * With -l PATH it also listens on an IPC socket of its own. It prints
 * "ready" once the announcement has been sent. */

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include <dmbus/dmbus.h>

namespace {

// Set by onSignal for SIGINT and SIGTERM; the main loop checks it after each event pass.
volatile bool stop = false;
dmbus_t* context = nullptr;
// NULL when no system bus connection was made; the announcement and the stopping notification are
// then skipped.
peer_info_t* systemBus = nullptr;

bool setText(parameter_t* p, const char* text)
{
    variant_t v;
    variant_initialize(&v, variant_type_string);
    // The text is stored as a string variant and set as the initial value; for the int32 A, "1"
    // relies on the model converting it.
    bool ok = variant_setChar(&v, text) && parameter_setInitialValue(p, &v);
    variant_cleanup(&v);
    return ok;
}

// Builds Device with A=1, Name="gateway", Info.B="x" (read only) and a User template with the
// instances alice and bob, whose Name equals their key. Every object and parameter is created
// first, and one combined check catches any failure, including a missing Info leaving b NULL.
bool buildModel(object_t* root)
{
    object_t* device = object_addObject(root, "Device", 0);
    if (!device) {
        return false;
    }
    parameter_t* a = object_addParameter(device, "A", parameter_type_int32, 0);
    parameter_t* name = object_addParameter(device, "Name", parameter_type_string, parameter_attr_persistent);
    object_t* info = object_addObject(device, "Info", 0);
    parameter_t* b = info ? object_addParameter(info, "B", parameter_type_string, parameter_attr_read_only) : nullptr;
    object_t* user = object_addObject(device, "User", object_attr_template);
    parameter_t* userName = user ? object_addParameter(user, "Name", parameter_type_string, 0) : nullptr;
    if (!a || !name || !b || !userName || !setText(a, "1") || !setText(name, "gateway") || !setText(b, "x")) {
        return false;
    }
    // Each instance's Name is set to its own key, so the transcripts can show which instance is
    // which.
    for (const char* key : {"alice", "bob"}) {
        object_t* instance = object_createInstance(user, 0, key);
        if (!instance || !object_parameterSetCharValue(instance, "Name", key)) {
            return false;
        }
    }
    // A single commit covers the whole Device subtree.
    return object_commit(device);
}

void onSignal(int signo)
{
    // Device is looked up again on each signal instead of being cached.
    object_t* device = object_getObject(datamodel_root(dmbus_datamodel(context)), "Device", 0, 0);
    switch (signo) {
    case SIGUSR1: {
        const variant_t* a = object_parameterValue(device, "A");
        // A missing value counts as 0, so A goes from 1 to 2 on the first SIGUSR1, or from nothing
        // to 1.
        object_parameterSetInt32Value(device, "A", (a ? variant_int32(a) : 0) + 1);
        object_commit(device);
        break;
    }
    case SIGUSR2: {
        object_t* user = object_getObject(device, "User", 0, 0);
        // When creating "carol" fails, for example on a second SIGUSR2, the Name is skipped but
        // the commit still runs.
        object_t* instance = object_createInstance(user, 0, "carol");
        if (instance) {
            object_parameterSetCharValue(instance, "Name", "carol");
        }
        object_commit(device);
        break;
    }
    case SIGHUP: {
        notification_t* n = notification_create(100);
        if (n) {
            notification_setName(n, "Ping");
            notification_setObjectPath(n, "Device");
            notification_addParameter(n, notification_parameter_create("Text", "hello"));
            // A null peer sends the notification to every peer, as the file comment states for
            // SIGHUP.
            dmbus_sendNotification(context, nullptr, 0, n);
            notification_destroy(n);
        }
        break;
    }
    default:
        stop = true;
        break;
    }
}

bool announce(const char* name)
{
    notification_t* n = notification_createApplicationStarted(name);
    if (!n) {
        return false;
    }
    // The Object parameter names the top-level object that the server serves, "Device".
    notification_addParameter(n, notification_parameter_create("Object", "Device"));
    bool ok = dmbus_sendNotification(context, systemBus, 0, n);
    notification_destroy(n);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const char* listenPath = nullptr;
    const char* name = "dump_test_server";
    int c;
    // -l adds a listening IPC socket and -n replaces the default application name; any other
    // option ends with status 2.
    while ((c = getopt(argc, argv, "l:n:")) != -1) {
        if (c == 'l') {
            listenPath = optarg;
        } else if (c == 'n') {
            name = optarg;
        } else {
            fprintf(stderr, "usage: %s [-l socket] [-n name]\n", argv[0]);
            return 2;
        }
    }
    connection_initLibrary();
    context = dmbus_create(name, 0, nullptr);
    if (!context || !buildModel(datamodel_root(dmbus_datamodel(context)))) {
        fprintf(stderr, "%s: cannot build the model\n", name);
        return 1;
    }
    connection_info_t* con = dmbus_connection(context);
    if (listenPath && !connection_listenOnIPC(con, listenPath)) {
        fprintf(stderr, "%s: cannot listen on %s\n", name, listenPath);
        return 1;
    }
    // A failed system bus connection is fatal only when there is no -l socket through which
    // clients can reach the server.
    systemBus = connection_connect(con, nullptr, nullptr);
    if (!systemBus && !listenPath) {
        fprintf(stderr, "%s: cannot connect to the system bus\n", name);
        return 1;
    }
    for (int signo : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) {
        connection_setSignalEventHandler(con, signo, onSignal);
    }
    connection_setSignalEventHandler(con, SIGPIPE, nullptr);
    // The announcement goes only to the system bus, and its failure ends the run before "ready" is
    // printed.
    if (systemBus && !announce(name)) {
        fprintf(stderr, "%s: cannot announce\n", name);
        return 1;
    }
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    bool announced = false;
    while (!stop) {
        fd_set rd;
        fd_set wr;
        if (connection_waitForEvents_r(&list, 0, &rd, &wr) >= 0) {
            connection_handleEvents_r(&list, &rd, &wr);
        }
        // "ready" is printed once, after the first event pass, and flushed so that a script
        // reading the pipe sees it at once.
        if (!announced) {
            /* The first pass has written the announcement out. */
            announced = true;
            printf("ready\n");
            fflush(stdout);
        }
    }
    if (systemBus) {
        // Before teardown the server announces that it is stopping, and one more event pass gives
        // the notification a chance to be written out before the context is destroyed.
        notification_t* n = notification_createApplicationStopping(name);
        if (n) {
            dmbus_sendNotification(context, systemBus, 0, n);
            notification_destroy(n);
        }
        fd_set rd;
        fd_set wr;
        if (connection_waitForEvents_r(&list, -1, &rd, &wr) >= 0) {
            connection_handleEvents_r(&list, &rd, &wr);
        }
    }
    llist_cleanup(&list);
    dmbus_destroy(context);
    connection_exitLibrary();
    return 0;
}

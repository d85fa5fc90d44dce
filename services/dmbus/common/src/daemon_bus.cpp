/*
 * Creates a daemon's bus context, connects it to the system bus and tears it down at stop. Every
 * step that fails records its reason with daemon_failedBecause, so a daemon that cannot start can
 * say why on stderr with daemon_sayStartFailure. daemon_connectSystemRoute picks the route: a URI
 * goes through dmbus_client_connect, while the IPC socket path goes through daemon_trustSystemBus
 * before the peer is handed back. daemon_stopContext sends the stopping notification, runs one
 * bounded flush pass, destroys the context and leaves the library, in that order.
 */
#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>

#include <cstdio>
#include <cstdlib>

#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>

dmbus_t* daemon_createContext(const char* name, int argc, char** argv)
{
    // On failure dmbus_error holds the code that error_string turns into the recorded reason.
    dmbus_t* dmbus = dmbus_create(name, argc, argv);
    if (!dmbus) {
        TRACE_ERROR("Failed to create connection object");
        daemon_failedBecause("cannot create the bus context: %s", error_string(dmbus_error));
        return nullptr;
    }
    // The result is ignored: without the account library, group entries in access lists match
    // nobody, but the context is still returned and usable.
    daemon_installGroupResolver(dmbus);
    return dmbus;
}

bool daemon_setDefaultFormat(dmbus_t** dmbus)
{
    if (dmbus_setDefaultFormat(*dmbus, serialize_format_default)) {
        return true;
    }
    TRACE_ERROR("Failed to find serialization format");
    daemon_failedBecause("no serialization format: %s", error_string(dmbus_error));
    // The context is destroyed here, so a caller that gets false only sees a cleared pointer and
    // must not destroy it again.
    dmbus_destroy(*dmbus);
    *dmbus = nullptr;
    return false;
}

peer_info_t* daemon_connectSystemIPC(dmbus_t* dmbus)
{
    // The environment variable takes precedence; only an unset variable falls back to the default
    // path.
    const char* path = std::getenv(DMBUS_ENV_SYSTEM);
    if (!path) {
        TRACE_INFO("env DMBUS_SYSTEM not found, using default system bus");
        path = DMBUS_DEFAULT_SYSTEM_PATH;
    }
    TRACE_INFO("Try to connect to %s", path);
    peer_info_t* peer = connection_connectToIPC(dmbus_connection(dmbus), path);
    if (!peer) {
        daemon_failedBecause("cannot connect to the system bus at %s: %s", path, error_string(dmbus_error));
        return nullptr;
    }
    // The IPC peer is returned only if it passes the trust check; when it fails, daemon_trustPeer
    // has already destroyed it and NULL comes back.
    return daemon_trustSystemBus(dmbus, peer, path);
}

peer_info_t* daemon_trustSystemBus(dmbus_t* dmbus, peer_info_t* peer, const char* endpoint)
{
    // daemon_trustPeer writes the uid reason here, cut to fit the 160 bytes.
    char why[160];
    if (daemon_trustPeer(dmbus, peer, why, sizeof why)) {
        return peer;
    }
    daemon_failedBecause("cannot connect to the system bus at %s: %s", endpoint, why);
    return nullptr;
}

peer_info_t* daemon_connectSystemURI(dmbus_t* dmbus, const char* uri)
{
    // A null uri is traced and recorded as empty text, but it is still passed to
    // dmbus_client_connect as null.
    TRACE_INFO("Try to connect to %s", uri ? uri : "");
    peer_info_t* peer = dmbus_client_connect(dmbus, uri);
    if (!peer) {
        daemon_failedBecause("cannot connect to the system bus at '%s': %s", uri ? uri : "",
                             error_string(dmbus_error));
    }
    return peer;
}

peer_info_t* daemon_connectSystemRoute(dmbus_t* dmbus, const char* uri)
{
    // Any non-null uri selects the URI route, even "", which is then tried as a URI; only null
    // falls back to the IPC socket.
    peer_info_t* peer = uri ? daemon_connectSystemURI(dmbus, uri) : daemon_connectSystemIPC(dmbus);
    if (!peer) {
        TRACE_ERROR("Failed to connect to system bus");
    }
    return peer;
}

void daemon_stopContext(dmbus_t** dmbus, peer_info_t* systemBus, const char* name)
{
    if (*dmbus) {
        TRACE_INFO("Send stopping notification");
        notification_t* notification = notification_createApplicationStopping(name);
        // If the notification cannot be created, nothing is sent and the stop goes on.
        if (notification) {
            dmbus_sendNotification(*dmbus, systemBus, 0, notification);
            notification_destroy(notification);
        }
        /* One pass to get the notification out; bounded, so a stop with
         * nothing to send cannot hang on the remaining listen sockets. */
        llist_t flush;
        // This private list holds only the connection's iterator, so the daemon's other lists are
        // not waited on, and llist_cleanup unlinks it again before the context goes.
        llist_initialize(&flush);
        llist_iterator_t* it = connection_getIterator(dmbus_connection(*dmbus));
        if (it) {
            llist_append(&flush, it);
            fd_set readset;
            fd_set writeset;
            FD_ZERO(&readset);
            FD_ZERO(&writeset);
            // The wait lasts at most DAEMON_FLUSH_WAIT_MS; a failed wait skips handling and the
            // stop goes on.
            if (connection_waitForEvents_r(&flush, DAEMON_FLUSH_WAIT_MS, &readset, &writeset) >= 0) {
                connection_handleEvents_r(&flush, &readset, &writeset);
            }
        }
        llist_cleanup(&flush);

        TRACE_INFO("Cleanup dmbus context");
        // This runs only after the flush, which needs the connection that destroying the context
        // removes.
        dmbus_destroy(*dmbus);
        *dmbus = nullptr;
    }
    TRACE_INFO("Cleanup library");
    // The library is left even when there was no context.
    connection_exitLibrary();
}

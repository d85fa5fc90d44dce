// Connecting by URI, and the system-bus chain.
#include <cstdlib>
#include <cstring>
#include <string>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include "bus_internal.h"

using namespace dmbus::bus;

// A connection just made, as a bus peer; NULL (the peer gone) when it may
// not be (bus_trust.cpp).
static peer_info_t* taken(peer_info_t* peer)
{
    // If busPeer refuses the peer, the peer is destroyed. dmbus_error is saved and restored around
    // peer_destroy, so the caller sees busPeer's error and not one from the cleanup.
    if (busPeer(peer, true))
        return peer;
    auto err = dmbus_error;
    peer_destroy(peer);
    dmbus_error = err;
    return nullptr;
}

// $DMBUS_SYS_BUS when set and not empty, else the IPC socket of
// $DMBUS_SYSTEM or the default path.
static std::string systemBusUri()
{
    // A set but empty variable is treated as unset.
    const char* uri = getenv(DMBUS_ENV_SYS_BUS);
    if (uri && *uri)
        return uri;
    const char* path = getenv(DMBUS_ENV_SYSTEM);
    return std::string("dmbus://ipc:{") + (path && *path ? path : DMBUS_DEFAULT_SYSTEM_PATH) + "}";
}

peer_info_t* connection_connect(connection_info_t* con, const char* uri, uri_t** parsed)
{
    // *parsed is cleared first, so it is null whenever the URI could not be parsed.
    if (parsed)
        *parsed = nullptr;
    if (!con) {
        invalid();
        return nullptr;
    }
    // A null uri means the system bus. A host of "ipc" takes the port as the IPC name; any other
    // host goes through TCP. A missing host or an empty port fails with dmbus_error_invalid_uri.
    return guard((peer_info_t*) nullptr, [&]() -> peer_info_t* {
        std::string text = uri ? uri : systemBusUri();
        uri_t* u = uri_parse(text.c_str());
        if (!u)
            return nullptr;
        peer_info_t* peer = nullptr;
        const char* host = uri_getHost(u);
        const char* port = uri_getPort(u);
        if (!host || !port || !*port)
            dmbus_error = dmbus_error_invalid_uri;
        else if (strcmp(host, "ipc") == 0)
            peer = connection_connectToIPC(con, port);
        else
            peer = connection_connectToTCP(con, host, port, 0);
        // Once parsing succeeds, the URI goes to the caller through parsed even when the connect
        // failed.
        if (parsed)
            *parsed = u;
        else
            uri_destroy(u);
        return peer;
    });
}

peer_info_t* dmbus_client_connect(dmbus_t* dmbus, const char* uri)
{
    if (!dmbus || !uri) {
        invalid();
        return nullptr;
    }
    // An empty URI is an invalid URI, not an invalid argument.
    if (!*uri) {
        dmbus_error = dmbus_error_invalid_uri;
        return nullptr;
    }
    return guard((peer_info_t*) nullptr, [&]() -> peer_info_t* {
        uri_t* u = nullptr;
        peer_info_t* peer = nullptr;
        u = uri_parse(uri);
        if (!u)
            return nullptr;
        const char* scheme = uri_getScheme(u);
        // Only the "dmbus" scheme is accepted. The URI is parsed here just to check this, and
        // connection_connect parses it again.
        bool ours = scheme && strcmp(scheme, "dmbus") == 0;
        uri_destroy(u);
        if (!ours) {
            dmbus_error = dmbus_error_invalid_uri;
            return nullptr;
        }
        peer = connection_connect(dmbus->con, uri, nullptr);
        return peer ? taken(peer) : nullptr;
    });
}

peer_info_t* dmbus_systemBus(dmbus_t* dmbus, bool connectChain)
{
    if (!dmbus) {
        invalid();
        return nullptr;
    }
    return guard((peer_info_t*) nullptr, [&]() -> peer_info_t* {
        // The first client connection of connection type that is not raw is reused as the system
        // bus.
        for (llist_iterator_t* it = llist_first(&dmbus->con->connections); it; it = llist_iterator_next(it)) {
            peer_info_t* peer = reinterpret_cast<connection_t*>(it)->peer;
            if (peer && peer_isClient(peer) && peer_type(peer) == peer_type_connection && !peer_isRaw(peer))
                return peer;
        }
        // Without connectChain, no new connection is made.
        if (!connectChain) {
            dmbus_error = dmbus_error_not_connected;
            return nullptr;
        }
        // A null uri makes connection_connect use systemBusUri.
        peer_info_t* peer = connection_connect(dmbus->con, nullptr, nullptr);
        return peer ? taken(peer) : nullptr;
    });
}

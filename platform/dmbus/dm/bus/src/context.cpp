// The bus context: its connection, data model, handler table and records.
#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/odl.h>
#include <dmbus/sl/connection.h>
#include <dmbus/sl/protocol.h>

#include "bus_internal.h"
#include "listen_bounds.h"
#include "model.h"
#include "context_notify.h"

using namespace dmbus;
using namespace dmbus::bus;

// Each request kind gets its default handler, except notify, which starts null until
// dmbus_setNotifyHandler sets it.
static void defaultHandlers(request_handlers_t& h)
{
    h.getObject = default_getObjectHandler;
    h.setObject = default_setObjectHandler;
    h.createInstance = default_createInstanceHandler;
    h.deleteInstance = default_deleteInstanceHandler;
    h.findObjects = default_findObjectsHandler;
    h.executeFunction = default_executeFunctionHandler;
    h.closeRequest = default_closeRequestHandler;
    h.notify = nullptr;
    h.openSession = default_openSessionHandler;
}

// A negative argc, or a positive argc with a null argv, is refused before anything is built. A
// null name becomes the empty string, so dmbus_name gives a string for every context. argv is kept
// as a pointer and is not copied.
dmbus_t* dmbus_create(const char* name, int argc, char** argv)
{
    if (argc < 0 || (argc > 0 && !argv)) {
        invalid();
        return nullptr;
    }
    return guard((dmbus_t*) nullptr, [&]() -> dmbus_t* {
        // The unique_ptr frees the context on every early return. It is released only at the end,
        // once the connection, data model and link are all in place.
        auto ctx = std::make_unique<_dmbus_t>();
        ctx->name = name ? name : "";
        ctx->argc = argc;
        ctx->argv = argv;
        defaultHandlers(ctx->handlers);
        ctx->con = connection_create();
        if (!ctx->con)
            return nullptr;
        ctx->dm = datamodel_create();
        // The link needs its context before attach runs.
        ctx->link.ctx = ctx.get();
        if (!ctx->dm || !ctx->link.attach(ctx->con)) {
            // If the model or the attach fails, what was made so far is destroyed in reverse order
            // and nullptr is returned.
            if (ctx->dm)
                datamodel_destroy(ctx->dm);
            connection_destroy(ctx->con);
            return nullptr;
        }
        // The user data lets dmbus_fromDatamodel and subscriptionNotify find this context from the
        // model.
        datamodel_setUserData(ctx->dm, ctx.get());
        datamodel_setPluginArguments(ctx->dm, ctx.get(), argc, argv);
        datamodel_addNotifyHandler(ctx->dm, subscriptionNotify);
        // After each load, announceNewObjects runs with this context as its data.
        ctx->dm->afterLoad = announceNewObjects;
        ctx->dm->afterLoadData = ctx.get();
        return ctx.release();
    });
}

// A null context is ignored. The destroying flag and the cleared afterLoad hook come first, so
// nothing new is announced while the context is torn down.
void dmbus_destroy(dmbus_t* dmbus)
{
    if (!dmbus)
        return;
    guard(0, [&] {
        dmbus->destroying = true;
        dmbus->dm->afterLoad = nullptr;
        dropSystemBusLink(dmbus);
        // The plug-ins leave while the context is still whole.
        datamodel_unloadPlugins(dmbus->dm);
        // Closing every peer cancels what is pending and ends what is
        // served (no handler runs now).
        connection_destroy(dmbus->con);
        dmbus->con = nullptr;
        // The loop walks a copy of the peer list, so changes that peerGone makes to dmbus->peers
        // do not disturb it.
        for (BusPeer* bp : std::vector<BusPeer*>(dmbus->peers)) {
            peerGone(bp);
            delete bp;
        }
        dmbus->peers.clear();
        delete dmbus->listen;
        dmbus->listen = nullptr;
        // Subscriptions still held are ended only after every peer is gone.
        for (request_t* req : dmbus->subscriptions.all())
            endServed(req, true);
        // The handler and the back pointer are removed before the model goes, so no notification
        // reaches a context that is being freed.
        datamodel_removeNotifyHandler(dmbus->dm, subscriptionNotify);
        datamodel_setUserData(dmbus->dm, nullptr);
        datamodel_destroy(dmbus->dm);
        delete dmbus;
        return 0;
    });
}

const char* dmbus_name(const dmbus_t* dmbus)
{
    if (!dmbus) {
        invalid();
        return nullptr;
    }
    // The pointer points into the context's own string and stays valid until dmbus_destroy.
    return dmbus->name.c_str();
}

int dmbus_argc(const dmbus_t* dmbus)
{
    // A null context gives 0 here, and the next getter gives nullptr; neither calls invalid().
    return dmbus ? dmbus->argc : 0;
}

char** dmbus_argv(const dmbus_t* dmbus)
{
    return dmbus ? dmbus->argv : nullptr;
}

connection_info_t* dmbus_connection(dmbus_t* dmbus)
{
    if (!dmbus) {
        invalid();
        return nullptr;
    }
    return dmbus->con;
}

datamodel_t* dmbus_datamodel(dmbus_t* dmbus)
{
    if (!dmbus) {
        invalid();
        return nullptr;
    }
    return dmbus->dm;
}

dmbus_t* dmbus_fromDatamodel(datamodel_t* dm)
{
    if (!dm) {
        invalid();
        return nullptr;
    }
    return static_cast<dmbus_t*>(datamodel_userData(dm));
}

dmbus_t* dmbus_fromConnection(connection_info_t* con)
{
    if (!con) {
        invalid();
        return nullptr;
    }
    return static_cast<dmbus_t*>(connection_protocolContext(con));
}

bool dmbus_setDefaultFormat(dmbus_t* dmbus, int format)
{
    // serialize_format_default is the only format accepted; any other value fails through
    // invalid().
    if (!dmbus || format != serialize_format_default)
        return invalid();
    dmbus->format = format;
    return true;
}

int dmbus_defaultFormat(const dmbus_t* dmbus)
{
    return dmbus ? dmbus->format : serialize_format_default;
}

bool dmbus_setPluginConfig(dmbus_t* dmbus, plugin_config_t* config)
{
    if (!dmbus)
        return invalid();
    dmbus->pluginConfig = config;
    return true;
}

plugin_config_t* dmbus_pluginConfig(dmbus_t* dmbus)
{
    return dmbus ? dmbus->pluginConfig : nullptr;
}

bool dmbus_setClientConfig(dmbus_t* dmbus, client_config_t* config)
{
    if (!dmbus)
        return invalid();
    dmbus->clientConfig = config;
    return true;
}

client_config_t* dmbus_clientConfig(dmbus_t* dmbus)
{
    return dmbus ? dmbus->clientConfig : nullptr;
}

bool dmbus_setRequestHandlers(dmbus_t* dmbus, const request_handlers_t* handlers)
{
    if (!dmbus || !handlers)
        return invalid();
    // The table is copied by value. dmbus_getRequestHandlers returns the context's own copy, so
    // edits through that pointer take effect directly.
    dmbus->handlers = *handlers;
    return true;
}

request_handlers_t* dmbus_getRequestHandlers(dmbus_t* dmbus)
{
    if (!dmbus) {
        invalid();
        return nullptr;
    }
    return &dmbus->handlers;
}

bool dmbus_setNotifyHandler(dmbus_t* dmbus, dmbus_notifyHandler handler)
{
    if (!dmbus)
        return invalid();
    // Only the notify entry changes; the other handlers stay as they were.
    dmbus->handlers.notify = handler;
    return true;
}

bool dmbus_setMessageHandler(dmbus_t* dmbus, dmbus_messageHandler handler, void* userdata)
{
    if (!dmbus)
        return invalid();
    dmbus->msgHandler = handler;
    dmbus->msgData = userdata;
    return true;
}

bool dmbus_setPeerHandlers(dmbus_t* dmbus, dmbus_peerHandler opened, dmbus_peerHandler closed, void* userdata)
{
    if (!dmbus)
        return invalid();
    dmbus->peerOpened = opened;
    dmbus->peerClosed = closed;
    dmbus->peerData = userdata;
    return true;
}

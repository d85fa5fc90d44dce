#ifndef DMBUS_DM_CONTEXT_H
#define DMBUS_DM_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/dm/frame.h>
#include <dmbus/dm/types.h>
#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/uri.h>

DMBUS_BEGIN_DECLS

/* The bus context of one process: its connection (peer set), its data
 * model, its request-handler table, its notify handler and the host's
 * configuration record. Every peer of the connection that the program does
 * not drive itself (see <dmbus/sl/protocol.h>) speaks the bus protocol. */
typedef struct _dmbus_t dmbus_t;

/* Serialization formats; the bus has one. */
typedef enum _serialize_format_t {
    serialize_format_default = 0,
} serialize_format_t;

/* The system-bus environment and default path: <dmbus/dm/frame.h>. */

/* The plug-in host's record (field order is part of the host contract). */
typedef struct _plugin_config_t {
    uint32_t trace_level;
    tvr_trace_type trace_output;
    const char* ipc_socket_name;
    const char* tcp_address;
    const char* tcp_port;
    const char* name;
    const char* ns;
    const char* configfile;
    bool foreground;
    int plugin_argc;
    char** plugin_argv;
    char* certificate;
    char* ca;
    int priority;
    dmbus_t* dmbus;
    peer_info_t* system_bus;
} plugin_config_t;

/* The client host's record. */
typedef struct _client_config_t {
    uint32_t trace_level;
    tvr_trace_type trace_output;
    const char* name;
    const char* uri;
    const char* sofile;
    bool foreground;
    int client_argc;
    char** client_argv;
    char* certificate;
    char* ca;
    int priority;
    connection_list_t connections;
    dmbus_t* dmbus;
    peer_info_t* system_bus;
    bool exit_app;
} client_config_t;

/* Called for every notification that reaches the context and is no reply
 * to a request of its own. */
typedef bool (*dmbus_notifyHandler)(dmbus_t* dmbus, peer_info_t* from, notification_t* notification);

/* A context with its own connection and an empty data model. argc/argv are
 * handed on to a plug-in's dmbus_plugin_initialize. NULL on failure. */
DMBUS_API dmbus_t* dmbus_create(const char* name, int argc, char** argv);
/* Cancels what is pending, destroys every served request, the data model
 * (running the plug-in's cleanup) and the connection with all its peers. */
DMBUS_API void dmbus_destroy(dmbus_t* dmbus);

DMBUS_API const char* dmbus_name(const dmbus_t* dmbus);
DMBUS_API int dmbus_argc(const dmbus_t* dmbus);
DMBUS_API char** dmbus_argv(const dmbus_t* dmbus);
DMBUS_API connection_info_t* dmbus_connection(dmbus_t* dmbus);
DMBUS_API datamodel_t* dmbus_datamodel(dmbus_t* dmbus);
/* The context that owns a data model or a connection; NULL when none. */
DMBUS_API dmbus_t* dmbus_fromDatamodel(datamodel_t* dm);
DMBUS_API dmbus_t* dmbus_fromConnection(connection_info_t* con);

/* Only serialize_format_default exists; any other value fails. */
DMBUS_API bool dmbus_setDefaultFormat(dmbus_t* dmbus, int format);
DMBUS_API int dmbus_defaultFormat(const dmbus_t* dmbus);

/* The records are kept by pointer (the host keeps them alive and
 * unchanged); the context writes nothing into them. */
DMBUS_API bool dmbus_setPluginConfig(dmbus_t* dmbus, plugin_config_t* config);
DMBUS_API plugin_config_t* dmbus_pluginConfig(dmbus_t* dmbus);
DMBUS_API bool dmbus_setClientConfig(dmbus_t* dmbus, client_config_t* config);
DMBUS_API client_config_t* dmbus_clientConfig(dmbus_t* dmbus);

/* Connects the context to a bus URI ("dmbus://ipc:{path}",
 * "dmbus://ipc:[path]" or "dmbus://host:port"). NULL, with dmbus_error,
 * for NULL or the empty text, a scheme other than "dmbus", or a failed
 * connect. */
DMBUS_API peer_info_t* dmbus_client_connect(dmbus_t* dmbus, const char* uri);

/* Connects by URI and hands out the parsed URI (parsed may be NULL; the
 * caller frees it with uri_destroy, also after a failed connect). A NULL
 * uri takes the system-bus chain: $DMBUS_SYS_BUS when set and not empty,
 * else "dmbus://ipc:{" $DMBUS_SYSTEM or "/var/run/dmbus_sys" "}". */
DMBUS_API peer_info_t* connection_connect(connection_info_t* con, const char* uri, uri_t** parsed);

/* The user the system bus runs as, when not root: a user name or a uid. */
#define DMBUS_ENV_SYSTEM_USER "DMBUS_SYSTEM_USER"

/* Whether peer, a connection the context made, may be its system bus. Such
 * a peer stamps the requests it relays with their callers' uids and the
 * context believes the stamps, so over a local socket the process at the
 * other end must run as root, as the user of $DMBUS_SYSTEM_USER or as the
 * context's own user. One that does not is traced with its uid at ERROR
 * and closed, dmbus_error becomes dmbus_error_access_denied, and the
 * context sends it nothing (every connection it made is judged so before
 * its first message). Over TCP nothing can be told and the peer is taken;
 * a peer the context did not make is not judged here. */
DMBUS_API bool dmbus_trustPeer(dmbus_t* dmbus, peer_info_t* peer);

/* The system bus's verdict on the application-started notification the
 * context sent it last (type notify_application_verdict: the objects it
 * serves now and those refused to it); NULL until it comes, after the
 * system bus was lost, and when the context announced nothing on one. It
 * stays the context's until the next announcement. */
DMBUS_API const notification_t* dmbus_announcementVerdict(dmbus_t* dmbus);

/* Connections at the context's own listen sockets (the peers it accepted;
 * its system bus and other connections it made are not counted). One user
 * (a local peer's uid, from the kernel) or one address (a TCP peer's; an
 * IPv6 client's /64) holds at most per_principal of them (0: no bound;
 * default DMBUS_LISTEN_PER_PRINCIPAL), root and the context's own user
 * aside. All of them together hold at most total (0: the default,
 * DMBUS_LISTEN_TOTAL), and never one of the last 64 descriptors the
 * process may open (a quarter of a limit below 256), which stay for the
 * system-bus link and the process's own files: near the limit the
 * process's descriptors are counted, whoever opened them. Past the total,
 * a newcomer below its share (the total divided among the principals
 * holding connections, its own included; root and the context's own user
 * always count as below it) takes the place of one connection of the
 * principal holding the most, when that one is past its share; else the
 * newcomer is closed. Refused and closed connections are warned about (one
 * line of each kind in 10 s, then one with the count of the others),
 * naming the user or address, the bound and the setting, as
 * per_principal_setting and total_setting name it ("-U" ...; NULL:
 * "dmbus_setListenLimits"). */
typedef struct _dmbus_listen_limits_t {
    uint32_t per_principal;
    uint32_t total;
    const char* per_principal_setting;
    const char* total_setting;
} dmbus_listen_limits_t;
#define DMBUS_LISTEN_PER_PRINCIPAL 64
#define DMBUS_LISTEN_TOTAL 1024
DMBUS_API bool dmbus_setListenLimits(dmbus_t* dmbus, const dmbus_listen_limits_t* limits);

/* The context's system-bus peer: the first live client peer of its
 * connection that speaks the bus protocol. With connectChain, when there is
 * none, the chain of connection_connect(NULL) is tried. NULL when none. */
DMBUS_API peer_info_t* dmbus_systemBus(dmbus_t* dmbus, bool connectChain);

DMBUS_END_DECLS

#endif

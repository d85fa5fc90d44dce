#ifndef DMBUS_DAEMON_DAEMON_BUS_H
#define DMBUS_DAEMON_DAEMON_BUS_H

/* The bus-context steps shared by the daemons. */

#include <dmbus/dmbus.h>
#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_trust.h>

/* dmbus_create; traces "Failed to create connection object" on failure. */
dmbus_t* daemon_createContext(const char* name, int argc, char** argv);

/* Group entries of access lists: a uid is in group G when the password
 * image lists it so (the account library libacctsvc.so.<major>, loaded when it is installed;
 * without it group entries match nobody). The account plug-in replaces
 * this in its own host with answers from its data model. False when the
 * library is not there. */
bool daemon_installGroupResolver(dmbus_t* dmbus);

/* The default serialization format; on failure traces, destroys the
 * context and clears *dmbus. */
bool daemon_setDefaultFormat(dmbus_t** dmbus);

/* The IPC route to the system bus: $DMBUS_SYSTEM, or the default path. */
peer_info_t* daemon_connectSystemIPC(dmbus_t* dmbus);

/* peer, a connection to the system bus at `endpoint`, when the process
 * there may be it (dmbus_trustPeer); else the reason is recorded, naming
 * that process's uid, the peer destroyed and NULL returned. */
peer_info_t* daemon_trustSystemBus(dmbus_t* dmbus, peer_info_t* peer, const char* endpoint);

/* "Try to connect to <uri>" and dmbus_client_connect. */
peer_info_t* daemon_connectSystemURI(dmbus_t* dmbus, const char* uri);

/* One route to the system bus: `uri` when there is one (the empty text
 * included), else the IPC socket; traces "Failed to connect to system bus"
 * when it fails. */
peer_info_t* daemon_connectSystemRoute(dmbus_t* dmbus, const char* uri);

/* The host's own listen sockets: -U N (--user-connections), the
 * connections one user or address may have there, and -T N
 * (--connections), all of them together, as dmbus_setListenLimits takes
 * them. daemon_listenOption takes -U and -T (refused values said on
 * standard error) and leaves any other option unhandled;
 * daemon_printListenHelp prints their help lines; daemon_limitListeners
 * sets what they said (their defaults else) on the context. */
daemon_option_result daemon_listenOption(const char* program, int opt, const char* arg);
void daemon_printListenHelp(void);
bool daemon_limitListeners(dmbus_t* dmbus);

/* Stop procedure: the stopping notification to `systemBus`, one bounded
 * flush pass, then the context is destroyed (*dmbus cleared) and the
 * library left. Without a context only the library is left. */
void daemon_stopContext(dmbus_t** dmbus, peer_info_t* systemBus, const char* name);

/* Milliseconds the flush pass of the stop procedure waits at most. */
#define DAEMON_FLUSH_WAIT_MS 250

#endif

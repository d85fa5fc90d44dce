#ifndef DMBUS_DAEMON_DAEMON_TRUST_H
#define DMBUS_DAEMON_DAEMON_TRUST_H

/* Who may be a process's system bus; also used by the command-line tool. */

#include <stddef.h>

#include <dmbus/dmbus.h>

/* Whether peer, a connection the context made, may be its system bus
 * (dmbus_trustPeer); when not, the peer is destroyed and `why` (`len`
 * bytes) names the uid of the process at the other end. */
bool daemon_trustPeer(dmbus_t* dmbus, peer_info_t* peer, char* why, size_t len);

#endif

#ifndef DMBUS_SL_PEER_H
#define DMBUS_SL_PEER_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

typedef enum _peer_type_t {
    peer_type_unknown = 0,
    peer_type_listen = 1,
    peer_type_connection = 2,
    peer_type_custom_fd = 3,
    peer_type_closed = 4,
    peer_type_deleted = 5,
} peer_type_t;

typedef enum _peer_event_t {
    peer_event_accepted = 1,
    peer_event_connected = 2,
    peer_event_read = 3,
    peer_event_write = 4,
    peer_event_write_done = 5,
    peer_event_close = 6,
} peer_event_t;

typedef enum _peer_stream_type_t {
    peer_stream_buffered_io = 0,
    peer_stream_direct_io = 1,
} peer_stream_type_t;

/* peer_capabilities bits */
#define PEER_CAP_SENDFILE 0x1u

/* false: the connection failed; a socket peer is then destroyed after the
 * handler returns (a custom peer is left alone). */
typedef bool (*peer_event_handler_t)(peer_info_t* peer);

/* Every call fails on a NULL or deleted peer with dmbus_error =
 * dmbus_error_invalid_parameter (-1, NULL or false), except where said. */

/* Sets (or clears, with NULL) the one handler of an event. The poll
 * interest comes from the event and the presence of a handler; `flags` is
 * not used. Allowed inside the peer's own handlers. Any call makes the
 * peer raw: the bus protocol leaves it alone. Registering a read handler
 * while input is buffered raises a read event on the next pass;
 * registering a write-done handler while nothing is queued raises one write
 * done on the next pass. */
DMBUS_API bool peer_setEventHandler(peer_info_t* peer, int event, uint32_t flags, peer_event_handler_t handler);

/* Buffered stream over the peer's input buffer, which the loop fills
 * while the peer has a read handler. No data: fails with errno EAGAIN;
 * closed peer: end of file once everything was read; a reset connection:
 * errno ECONNRESET. Bytes the stream's own buffer holds raise read events
 * as buffered input does, however they got there; they are not seen by
 * peer_inputData, so use one or the other on a peer. The error flag is
 * cleared before every read handler. At the end, a read handler that took
 * the last bytes without reading on gets one more read event to see the
 * end of file; after it (or after one that takes nothing at the end) the
 * peer is destroyed. Owned by the peer: never fclose it. */
DMBUS_API FILE* peer_inStream(peer_info_t* peer);
/* false: the peer's output stream, which follows the stream type (buffered
 * io queues without limit; the loop sends it and raises write done);
 * true: a stream that always writes straight to the socket, after the
 * queue (EAGAIN when the socket is full). Each stdio call lands in the
 * peer's queue at once (no stdio buffer, so nothing waits for a flush,
 * whoever writes and whenever); the queue goes out once per pass. Owned
 * by the peer. */
DMBUS_API FILE* peer_outStream(peer_info_t* peer, bool direct);
/* Switching to direct io first sends what is queued (as far as the socket
 * takes it; the rest goes before any direct write). */
DMBUS_API bool peer_setStreamType(peer_info_t* peer, int type);
DMBUS_API uint32_t peer_capabilities(peer_info_t* peer);

/* -1 for a NULL or deleted peer (invalid_parameter) and for a closed one
 * (not_connected). */
DMBUS_API int peer_getFd(peer_info_t* peer);
/* Works on a deleted peer; NULL with invalid_parameter only for NULL. */
DMBUS_API void* peer_getUserData(peer_info_t* peer);
DMBUS_API bool peer_setUserData(peer_info_t* peer, void* data);

/* Every entry runs once when the peer is destroyed, in the order added; the
 * same handler added twice runs twice. Remove drops one entry. Work on a
 * closed peer; refused on a deleted one. */
DMBUS_API bool peer_addCloseHandler(peer_info_t* peer, peer_event_handler_t handler);
DMBUS_API bool peer_removeCloseHandler(peer_info_t* peer, peer_event_handler_t handler);

/* Closes the socket (a custom descriptor is only no longer watched). The
 * peer stays valid and in its connection's list until the next pass, which
 * destroys it (close event, close handlers). */
DMBUS_API void peer_close(peer_info_t* peer);
/* Closes, marks the peer deleted, then runs its close event handler and
 * its close handlers once (on the deleted peer). Allowed inside its own
 * handlers; no other handler of it runs afterwards. The memory stays
 * until the end of the current pass (or of the next one when called
 * outside the loop): accessors on the pointer fail cleanly until then.
 * Client peers of the bus protocol (not raw) stay until the connection
 * is destroyed. A second destroy does nothing. */
DMBUS_API void peer_destroy(peer_info_t* peer);
/* Work on deleted peers. */
DMBUS_API connection_info_t* peer_connection(peer_info_t* peer);
DMBUS_API int peer_type(peer_info_t* peer);
/* Why the socket ended: the errno that closed it (a refused or reset
 * connection, a failed write), 0 while it is open and after an orderly end
 * or a close of its own; -1 only for NULL. Works on deleted peers. */
DMBUS_API int peer_closeReason(peer_info_t* peer);

DMBUS_END_DECLS

#endif

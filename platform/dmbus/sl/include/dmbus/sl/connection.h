#ifndef DMBUS_SL_CONNECTION_H
#define DMBUS_SL_CONNECTION_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/select.h>

#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>
#include <dmbus/utils/error.h>

DMBUS_BEGIN_DECLS

/* Library set-up and tear-down: first and last call of a program.
 * Exit destroys the timers that are left and restores the signals that
 * had handlers. Both may be called without a connection ever made. */
DMBUS_API bool connection_initLibrary(void);
DMBUS_API void connection_exitLibrary(void);
/* Only remembered: no peer speaks TLS. */
DMBUS_API void connection_enableSSL(bool enable);
DMBUS_API bool connection_sslEnabled(void);

DMBUS_API connection_info_t* connection_create(void);
/* Destroys every peer (close handlers run), then frees the connection.
 * Not allowed inside a handler of one of its own peers. */
DMBUS_API void connection_destroy(connection_info_t* con);

static inline llist_iterator_t* connection_getIterator(connection_info_t* con)
{
    if (!con) {
        dmbus_error = dmbus_error_invalid_parameter;
        return NULL;
    }
    return &con->it;
}

/* Waits for the peers of every connection in `conns` (a list of
 * connection_getIterator() iterators), the process-global timers and the
 * signal events. `arg`: 0 waits until an event or the next timer; > 0 caps
 * the wait at that many milliseconds; < 0 never blocks.
 * The wait does not block at all when work is pending: a signal event was
 * handled in the last pass, connection_markPending() was called, output was
 * queued and not yet tried, a peer has buffered input for its read handler,
 * a write done/connected/close event is due, or a timer is due. With
 * nothing to wait for (no peer interest, no timer, no signal event) it
 * returns at once.
 * Returns 0 after events (or a timeout), negative on failure with
 * dmbus_error: 4 (EINTR) when a signal that is not a signal event
 * interrupted it.
 * `rd` and `wr` may be NULL; they are filled with the ready descriptors
 * below FD_SETSIZE for the caller's information; handling does not read
 * them (descriptors past FD_SETSIZE work as well). */
DMBUS_API int connection_waitForEvents_r(llist_t* conns, int arg, fd_set* rd, fd_set* wr);

/* Runs the handlers of one pass, one at a time: signal events, due timers,
 * peer events (accept, connected, read, write, write done, close), the
 * protocol's pass hook, then sends queued output. Peers destroyed during
 * the pass are freed at its end. 0, or -1 on a NULL list. */
DMBUS_API int connection_handleEvents_r(llist_t* conns, fd_set* rd, fd_set* wr);

/* Turns a signal into an event: `handler` runs from inside
 * connection_handleEvents_r, never in signal context. NULL: the signal is
 * ignored. Signals are process-wide: the last setting of a signal wins, and
 * it stays until connection_exitLibrary restores the signals' former
 * actions. SIGKILL and SIGSTOP are refused. */
DMBUS_API bool connection_setSignalEventHandler(connection_info_t* con, int signo, void (*handler)(int signo));

/* Peers. Every call returns NULL on failure with dmbus_error set (errno
 * values for system errors, 0x50000 + |code| for a failed name look-up). */

/* Listening peers: when the process runs out of descriptors (EMFILE,
 * ENFILE), one warning is traced and the listener is not watched until a
 * descriptor of the loop's peers is closed or 250 ms have passed; new
 * clients wait in the backlog meanwhile. */
/* `path` is the socket path. A socket file there is judged by connecting
 * to it (never by a system-wide list, which shows other mount namespaces'
 * sockets too): one that refuses is left over by a dead process and is
 * replaced; one that accepts (or whose backlog is full) and any other kind
 * of file give EADDRINUSE. On failure errno and dmbus_error hold the
 * reason. */
DMBUS_API peer_info_t* connection_listenOnIPC(connection_info_t* con, const char* path);
/* `addr` NULL or "" listens on every address. `attrs` is unused (0). */
DMBUS_API peer_info_t* connection_listenOnTCP(connection_info_t* con, const char* addr, const char* port, uint32_t attrs);
DMBUS_API peer_info_t* connection_connectToIPC(connection_info_t* con, const char* path);
/* The name look-up blocks; the connect does not: output written before it
 * completes is queued, and peer_event_connected is raised once it does. A
 * failed connect destroys the peer (close handlers run). */
DMBUS_API peer_info_t* connection_connectToTCP(connection_info_t* con, const char* host, const char* port, uint32_t attrs);
/* The live peer with this descriptor, or NULL. */
DMBUS_API peer_info_t* connection_find(connection_info_t* con, int fd);
/* Watches a descriptor that stays its owner's: it is never read, written,
 * closed or kept; its read and write handlers get the readiness. Several
 * custom peers may watch one descriptor (a read and a write watch). An
 * owner that closes the descriptor destroys its peer first. */
DMBUS_API peer_info_t* connection_addCustom(connection_info_t* con, int fd);

DMBUS_END_DECLS

#endif

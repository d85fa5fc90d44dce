#ifndef DMBUS_SL_PROTOCOL_H
#define DMBUS_SL_PROTOCOL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <dmbus/sl/types.h>
#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* Hooks through which a message protocol (the bus protocol) takes over the
 * peers of a connection that the program does not drive itself.
 *
 * A peer is raw when the program called peer_setEventHandler on it, when it
 * was accepted on a listening peer that has an accepted handler, or when it
 * is a custom peer. The protocol never sees raw peers (except `closed`, for
 * a peer that carries protocol data). Every other connection peer belongs
 * to the protocol: the loop reads it whenever it is readable and calls
 * `readable`; its bytes stay in the peer's input buffer until the protocol
 * consumes them, so a peer that turns raw later keeps what is left. A
 * listening peer without an accepted handler is polled only when a
 * protocol is set. Without a protocol, non-raw peers are not read.
 *
 * All hooks run inside connection_handleEvents_r. A hook may destroy the
 * peer; the loop checks. Hooks left NULL are skipped. */
typedef struct _connection_protocol_t {
    /* A peer accepted on a listening peer without accepted handler. Its
     * user data is the listening peer's. false: the peer is destroyed. */
    bool (*accepted)(peer_info_t* peer, void* ctx);
    /* A client peer (connectToIPC/TCP) is connected; raised on the first
     * pass after the connect completed. false: destroyed. */
    bool (*connected)(peer_info_t* peer, void* ctx);
    /* New bytes (or the end of input, peer_inputEnded) on a protocol
     * peer: take them with peer_inputData and peer_consumeInput. Called
     * once per read from the socket; bytes left (a partial frame) raise no
     * new call until more arrive. At end of input the peer is destroyed
     * after the call. false: destroyed. */
    bool (*readable)(peer_info_t* peer, void* ctx);
    /* The peer is being destroyed: after its close handlers, on the deleted
     * peer. Called for protocol peers and for any peer with protocol data. */
    void (*closed)(peer_info_t* peer, void* ctx);
    /* Once per pass for each listed connection, after the peer events and
     * before queued output is sent: deferred work (delivering replies). */
    void (*pass)(connection_info_t* con, void* ctx);
    /* The output queue of a peer that asked for it (peer_notifyDrained)
     * went empty after holding bytes: raised on the pass after, as write
     * done is for raw peers, so that a protocol that holds output back for
     * the peer can queue more. */
    void (*drained)(peer_info_t* peer, void* ctx);
} connection_protocol_t;

/* `ops` is copied; NULL removes the protocol. */
DMBUS_API bool connection_setProtocol(connection_info_t* con, const connection_protocol_t* ops, void* ctx);
DMBUS_API void* connection_protocolContext(connection_info_t* con);

/* What the connection's peers may hold together in their input buffers
 * and output queues (the memory those take, not only the bytes in them),
 * with what a protocol holds for them (peer_holdBytes) and the large blocks
 * kept for reuse, in bytes; 0 (the default) sets no limit. When a read or a
 * write takes the total past it, the kept blocks go back to the system
 * first, then peers are closed (as by peer_close, their output dropped)
 * until it is back within: those of the principal most over its share
 * (below), the biggest first, and never one of a principal within its
 * share; a write that closed its own peer fails with ENOBUFS. Large
 * buffers go back to the system at the end of the pass that freed them.
 *
 * Shares: the reserved principals' bytes are taken from the budget first,
 * and what is left is divided equally among the other principals that
 * hold bytes; a reserved principal's peers go only when the reserved ones
 * alone hold more than the whole budget, which they then divide among
 * themselves. Each closing is traced as a WARNING naming the principal,
 * its bytes, its share and the total, one line per principal in 10 s (the
 * others counted, said with its next line or when its last peer goes). */
DMBUS_API bool connection_setBufferBudget(connection_info_t* con, size_t bytes);
/* The budget set (0: none). */
DMBUS_API size_t connection_bufferBudget(connection_info_t* con);
/* The bytes the connection's open peers hold now. */
DMBUS_API size_t connection_bufferedBytes(connection_info_t* con);

/* Who a peer's bytes are charged to in the buffer budget, as well as to
 * the peer: set by the program that owns the connection (a bus link sets
 * it as a peer comes). Peers never given one share the principal "none". */
typedef enum _peer_principal_kind_t {
    peer_principal_none = 0,
    peer_principal_uid = 1,   /* key: the uid */
    peer_principal_ipv4 = 2,  /* key: the address, in host order */
    peer_principal_ipv6 = 3,  /* key: the address's first 64 bits (its /64), in host order */
} peer_principal_kind_t;

/* Root, the program's own user, the processes that serve with it: its peers
 * never go for another principal's bytes. A reserved principal is another
 * principal than the same kind and key unreserved. */
#define PEER_PRINCIPAL_RESERVED 0x1u

typedef struct _peer_principal_t {
    uint32_t kind;   /* peer_principal_kind_t */
    uint32_t flags;  /* PEER_PRINCIPAL_RESERVED */
    uint64_t key;
} peer_principal_t;

/* With `on`, a peer of a principal that is not reserved is read only as far
 * as its principal's share of the budget has room, less `spare` bytes (what
 * the protocol may make of the bytes read: it takes a message only while
 * the principal has that room, connection_principalRoom): what it sends
 * past that waits in the kernel until the principal holds less or the share
 * grows, and a large message under way gets room made for it only within
 * that share; off by default. A principal then passes its share only by
 * what is held for it once read (its answers, what a protocol keeps for
 * it), and is closed past the budget for that as before. */
DMBUS_API bool connection_setReadWithinShares(connection_info_t* con, bool on, size_t spare);
/* Whether the peer is not read now because its principal is at its share
 * (a clock on its input should not run meanwhile). */
DMBUS_API bool peer_waitsForShare(peer_info_t* peer);
/* What the principal may still take within its share of the budget, as the
 * share rule counts (one holding nothing counts as asking); SIZE_MAX for a
 * reserved principal or without a budget. */
DMBUS_API size_t connection_principalRoom(connection_info_t* con, const peer_principal_t* principal);

/* Charges an open connection peer (and what it holds now) to `principal`;
 * NULL charges it to "none". false on a peer that is not an open
 * connection peer, an unknown kind or flag, or without memory. */
DMBUS_API bool peer_setPrincipal(peer_info_t* peer, const peer_principal_t* principal);
DMBUS_API bool peer_getPrincipal(peer_info_t* peer, peer_principal_t* principal);
/* The principal the socket names (not set by this call): the far
 * process's uid for a local socket (SO_PEERCRED), the far address for TCP
 * (an IPv4-mapped IPv6 address as IPv4); flags 0. */
DMBUS_API bool peer_socketPrincipal(peer_info_t* peer, peer_principal_t* principal);
/* The connection peers charged to the peer's principal, the peer included
 * (closed ones until the loop destroys them), and the bytes they hold; 0
 * for a NULL or deleted peer. */
DMBUS_API size_t peer_principalPeers(peer_info_t* peer);
DMBUS_API size_t peer_principalBytes(peer_info_t* peer);
/* Bytes a protocol holds for a peer outside its buffers (messages it keeps
 * back for it), counted with them against the buffer budget; replaces the
 * last count. false when the peer was closed for the budget (or is no open
 * connection peer). */
DMBUS_API bool peer_holdBytes(peer_info_t* peer, size_t bytes);
/* Bytes a protocol holds at a peer on behalf of another principal (what it
 * keeps to send for a user the peer speaks for), counted against the buffer
 * budget to that principal, not to the peer's; replaces the last count for
 * that principal (0 gives them back; a destroyed peer gives back all). A
 * principal whose bytes are all kept by others' peers has nothing to close:
 * it is never the one that gives way, and the total may stay past the
 * budget by them, which the protocol bounds. false when the peer was closed
 * for the budget (or is no open connection peer). */
DMBUS_API bool peer_holdBytesFor(peer_info_t* peer, const peer_principal_t* principal, size_t bytes);
/* The next `bytes` queued at the peer's output (after those charged so
 * far) are queued on behalf of `principal`: counted against the buffer
 * budget to it, not to the peer's principal, from this call until they
 * have left the queue (or the peer closed), as peer_holdBytesFor counts;
 * call it just before the write, which the budget then judges as theirs.
 * false on a peer that is not an open connection peer, an unknown kind or
 * flag, or without memory. */
DMBUS_API bool peer_holdOutputFor(peer_info_t* peer, const peer_principal_t* principal, size_t bytes);
/* What `principal` holds in the buffer budget of the peer's connection (its
 * peers' bytes and what others keep for it) and its share of the budget now
 * by the share rule, counted among the holders even while it holds nothing
 * (share 0: no budget is set). */
DMBUS_API bool peer_principalShare(peer_info_t* peer, const peer_principal_t* principal, size_t* held,
                                   size_t* share);

/* The next connection_waitForEvents_r does not block, and the next pass
 * runs the pass hooks. Process-global; cleared when a pass starts. */
DMBUS_API void connection_markPending(void);

DMBUS_API bool peer_isRaw(peer_info_t* peer);
/* A slot of the protocol's own, apart from the user data. Both work on
 * deleted peers (to let `closed` release it); only NULL fails. */
DMBUS_API void* peer_getProtocolData(peer_info_t* peer);
DMBUS_API bool peer_setProtocolData(peer_info_t* peer, void* data);

/* The bytes buffered and not yet consumed (NULL with *len 0 when none, or
 * for NULL arguments). Valid until the next call on the peer. */
DMBUS_API const void* peer_inputData(peer_info_t* peer, size_t* len);
/* Drops `count` bytes from the front of the input buffer (at most what is
 * there). */
DMBUS_API bool peer_consumeInput(peer_info_t* peer, size_t count);
/* True when the far side closed or the connection failed. */
DMBUS_API bool peer_inputEnded(peer_info_t* peer);

/* A protocol peer whose input is paused is not read and its `readable`
 * is not called; what its buffer holds waits. Resuming hands that over
 * again on the next pass. Back-pressure: a protocol stops taking work from
 * a peer whose answers pile up. */
DMBUS_API bool peer_pauseInput(peer_info_t* peer, bool paused);
DMBUS_API bool peer_inputPaused(peer_info_t* peer);

/* Appends to the peer's output queue whatever its stream type; the loop
 * sends it (the wait does not block on fresh output). Refused on closed
 * and deleted peers. */
DMBUS_API bool peer_write(peer_info_t* peer, const void* data, size_t len);
/* Bytes queued and not yet sent. */
DMBUS_API size_t peer_outputPending(peer_info_t* peer);
/* Whether the protocol's `drained` hook runs for this peer (off by
 * default: a peer nobody waits on costs no pass when its queue empties). */
DMBUS_API bool peer_notifyDrained(peer_info_t* peer, bool on);
/* Bytes that have left the output queue since the peer was made: with
 * peer_outputPending, where in the stream a queued message ends, and
 * whether it has gone. */
DMBUS_API uint64_t peer_outputSent(peer_info_t* peer);

/* Large messages without copies, and without a heap that grows and
 * shrinks with each one. Blocks are heap memory of the loop's:
 * connection_takeBlock gives one of at least `size` bytes (its capacity in
 * *capacity; NULL when out of memory), connection_giveBlock takes one
 * back. A few blocks of each size up to 4 KiB wait for reuse; blocks of
 * 64 KiB and more are kept for the next large message, up
 * to a bound, and go back to the system (with the heap's free pages) once
 * the loop has gone a second without using any. */
DMBUS_API void* connection_takeBlock(size_t size, size_t* capacity);
DMBUS_API void connection_giveBlock(void* block, size_t capacity);
/* Queues the `len` bytes at block + offset as peer_write does and takes
 * the block over, also when it fails: a large message becomes the output
 * queue itself when nothing waits before it. */
DMBUS_API bool peer_writeBlock(peer_info_t* peer, void* block, size_t capacity, size_t offset, size_t len);
/* The first `count` input bytes leave the buffer in a block of their own,
 * at *offset in it (give it back with connection_giveBlock): a large
 * message takes the buffer itself along, uncopied. NULL when fewer bytes
 * are buffered. */
DMBUS_API void* peer_takeInput(peer_info_t* peer, size_t count, size_t* capacity, size_t* offset);
/* Room in the input buffer for a message of `size` bytes that starts at
 * its front, so that it is read in place rather than grown step by step.
 * The room counts as held bytes for the buffer budget until the message
 * is consumed, and is made only where the budget has it. */
DMBUS_API bool peer_reserveInput(peer_info_t* peer, size_t size);

/* A client peer made by connection_connectToIPC/TCP. */
DMBUS_API bool peer_isClient(peer_info_t* peer);
/* The far process of a local (IPC) connection peer, from SO_PEERCRED;
 * any out pointer may be NULL. false on TCP and custom peers. */
DMBUS_API bool peer_getCredentials(peer_info_t* peer, pid_t* pid, uid_t* uid, gid_t* gid);

DMBUS_END_DECLS

#endif

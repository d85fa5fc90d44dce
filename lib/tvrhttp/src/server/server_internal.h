// The server unit's internal interface: the connection context's life,
// the steps the peer events run, and the hooks the static files and the
// proxy use.
#pragma once

#include "utils/address.h"

#include <tvrhttp/server.h>

#include <dmbus/sl/peer.h>

#include <cstdint>
#include <vector>

// Event handlers registered on the peers.
bool srv_handleAccept(peer_info_t* peer);
bool srv_handleRead(peer_info_t* peer);
bool srv_handleWriteDone(peer_info_t* peer);
bool srv_handleClose(peer_info_t* peer);

// The context of a server connection's peer, NULL for any other peer.
srv_peerContext_t* srv_context(peer_info_t* peer);
// The context a request or reply of a server connection lives in, or NULL.
srv_peerContext_t* srv_contextOfRequest(http_request_t* rq);
srv_peerContext_t* srv_contextOfReply(http_reply_t* rp);

void srv_setState(srv_peerContext_t* ctx, http_serverState_t state);
void srv_expectState(srv_peerContext_t* ctx, http_serverState_t expected);
void srv_checkOwnership(srv_peerContext_t* ctx);

// Runs the read step from a later pass of the loop (after a resume, a
// temporize, or a reply that finished early), whether or not new data
// comes.
void srv_kick(srv_peerContext_t* ctx);
// Whether the request's Connection header holds "close".
bool srv_requestAsksClose(http_request_t* rq);
// Whether the connection takes a next request after this exchange.
bool srv_keepsAlive(srv_peerContext_t* ctx);
// The reply is done: replyDoneHandler, then the connection is reset for
// the next request (true) or closed (false, the peer may be gone).
bool srv_completeExchange(srv_peerContext_t* ctx);
// Ends the connection after its reply: at once when the request was read
// whole, else gently (our side shut, what the client still sends read and
// dropped until it closes), so that the client reads the reply before the
// connection goes.
void srv_closeAfterReply(srv_peerContext_t* ctx, bool requestComplete);

// The stop check: schedules stoppedHandler once the stopped server is empty.
void srv_hasStopped(http_server_t* srv);
// Timeouts: the deadline of a connection in its current wait, and the
// per-server sweep that ends connections past theirs.
uint64_t srv_now();
void srv_armDeadline(srv_peerContext_t* ctx, unsigned timeout);
void srv_sweepStart(http_server_t* srv);
void srv_sweepStop(http_server_t* srv);
// The sweep runs again shortly (newcomers wait for room).
void srv_sweepSoon(http_server_t* srv);
// With no connection left: the files looked up lately stay open a moment
// for the next connection (the sweep lets them go), unless the server
// stops; the sweep ends once nothing is left to it.
void srv_settleIdle(http_server_t* srv);
unsigned srv_headerTimeout(const http_server_t* srv);
unsigned srv_idleTimeout(const http_server_t* srv);
unsigned srv_stopTimeout(const http_server_t* srv);
unsigned srv_writeIdleTimeout(const http_server_t* srv);
unsigned srv_bodyTimeout(const http_server_t* srv);
int srv_maxConnections(const http_server_t* srv);
// The connections the limit counts: those let in, not the newcomers that
// wait for room.
int srv_admitted(const http_server_t* srv);
// Accepting is held back a quarter above the connection limit and taken up
// again below.
int srv_acceptCap(const http_server_t* srv);
void srv_holdAccepting(http_server_t* srv);
void srv_resumeAccepting(http_server_t* srv);

// The connection that gives way to a newcomer at a limit (room.cpp), by
// kind in this order: idle, a slow head, a slow body, one done with its
// reply, a stalled reply, the slowest transfer over its last window (at an
// address's share, of any age, and a connection too young to show a rate
// as the slowest of all).
struct SrvRoom {
    enum Kind { idle, slowHead, slowBody, delivered, stalled, slowest, kinds };
    srv_peerContext_t* ctx = nullptr;
    Kind kind = idle;
};
// The one to close for newcomer, among the server's connections or, with
// ownAddress, among those of its address (of any age); none of those
// already chosen; ctx NULL when none may.
SrvRoom srv_findRoom(http_server_t* srv, srv_peerContext_t* newcomer, uint64_t now, bool ownAddress,
                     const std::vector<SrvRoom>* chosen = nullptr);
// Closes it (a slow request is answered 408 as it goes).
void srv_giveWay(SrvRoom room, srv_peerContext_t* newcomer, uint64_t now, bool addressLimit);

// Admission of newcomers (admission.cpp). Over the connection limit: one
// connection gives way, else the newcomer waits a moment for one, then is
// answered 503. Over its address's limit: one of that address's own gives
// way, else 503 at once.
void srv_admitOverLimit(srv_peerContext_t* ctx);
void srv_admitOverAddressLimit(srv_peerContext_t* ctx);
// The newcomers that wait are let in once there is room; mayClose (the
// sweep): a connection gives way for them, and one that waited too long is
// answered 503.
void srv_retryAdmissions(http_server_t* srv, uint64_t now, bool mayClose);
// Bytes of the reply that wait for the client: in the connection's queue
// and in the socket.
size_t srv_outstanding(srv_peerContext_t* ctx);
// Bytes the connection's socket has received in all; 0 where the socket
// does not say (not TCP) (rate.cpp).
uint64_t srv_received(srv_peerContext_t* ctx);
// The sweep's look at a reply that waits for its client: false when
// nothing waits (the program's turn); else _tookAt and _outSeen say when
// the client last took some of it, as far as the looks saw.
bool srv_lookAtWriting(srv_peerContext_t* ctx, uint64_t now);
// Whether the connection is receiving a request body that nobody paused.
bool srv_receivingBody(const srv_peerContext_t* ctx);
// A request body begins: its read-idle time and rate window start.
void srv_bodyBegins(srv_peerContext_t* ctx);
// Exchanges that wait on something else (a proxied target, a login check)
// hold a place among the server's waiting ones of their kind (wait.cpp):
// false when the room of that kind, or the client address's part of it, is
// taken (the exchange is to be answered 503). Once per exchange; the end
// of the exchange, or of the connection, gives the place back. While it
// waits with its request read whole, the client's leaving ends the
// connection at once.
enum class SrvWait { proxy = 0, check = 1 };
bool srv_waitBegin(http_request_t* rq, SrvWait kind);
void srv_waitEnd(http_request_t* rq);
void srv_waitRelease(srv_peerContext_t* ctx);
// The places among the waiting checks of rq's server that one user name's
// checks may hold (the login area counts them, it knows the name): the
// same part as one address's. 0 when rq is no server's.
int srv_waitNamePart(http_request_t* rq);
// The request was read whole while its exchange waits: its client's
// leaving is watched from now.
void srv_watchLeaving(srv_peerContext_t* ctx);
// Sets the connection's read handler (NULL: none); the only way the
// server changes it.
void srv_setReader(srv_peerContext_t* ctx, bool (*handler)(peer_info_t*));
// Input that nobody read yet: in the loop's buffer, the connection's
// stream or the socket.
bool srv_inputPending(peer_info_t* peer, FILE* in);

// The clients' addresses (addresses.cpp): a connection joins its
// address's entry when it is accepted (false: no memory) and leaves it when
// it closes; the table goes with the last connection.
bool srv_addressJoin(srv_peerContext_t* ctx);
void srv_addressLeave(srv_peerContext_t* ctx);
void srv_addressesDrop(http_server_t* srv);
// Connections of the connection's address, its own included; the waits of
// a kind it holds (NULL without an entry).
int srv_addressConnections(const srv_peerContext_t* ctx);
int* srv_addressWaits(const srv_peerContext_t* ctx, int kind);
bool srv_sameAddress(const srv_peerContext_t* a, const srv_peerContext_t* b);
int srv_maxAddressConnections(const http_server_t* srv);
// The connection's client address (NULL without an entry).
const tvrhttp::ClientAddress* srv_addressOf(const srv_peerContext_t* ctx);
// A transfer of address was closed for another address's newcomer now;
// whether one was within the last three rate windows. The marks are at
// most maxConnections (the oldest forgotten first); srv_addressMarks
// counts them.
void srv_addressMarkClosed(http_server_t* srv, const tvrhttp::ClientAddress& address, uint64_t now);
bool srv_addressClosedLately(http_server_t* srv, const tvrhttp::ClientAddress& address, uint64_t now);
size_t srv_addressMarks(http_server_t* srv);

// Transfer rates (rate.cpp). The socket's counts, 0 where it does not say
// (not TCP): bytes received, bytes of the reply the client acknowledged.
uint64_t srv_acked(srv_peerContext_t* ctx);
unsigned srv_rateWindow(const http_server_t* srv);
// The meter of a body being received (reply false) or a reply being taken
// starts; stops.
void srv_meterStart(srv_peerContext_t* ctx, uint64_t now, bool reply);
void srv_meterStop(srv_peerContext_t* ctx);
// Closes the window when one is over (true): its rate is then the
// transfer's.
bool srv_meterLook(srv_peerContext_t* ctx, uint64_t now);
// The body-rate rule, written here only: the body came below bodyMinRate
// over its current window, once that window is span ms old.
bool srv_bodyBelowRate(srv_peerContext_t* ctx, uint64_t now, uint64_t span);

// Write idleness: the reply now waits for its client, the write-idle
// deadline runs from here; and the client took some of it.
void srv_watchWriting(srv_peerContext_t* ctx);
void srv_noteWritten(srv_peerContext_t* ctx);
// Answers the request with status (0: the status its refusal recorded) and
// Connection: close, then closes; false when it cannot be answered (no
// status, or a reply has begun).
bool srv_refuse(srv_peerContext_t* ctx, int status);
// Ends a reply that broke off after its head: what is queued goes out, then
// the connection closes without the reply's end, so the client sees the
// cut.
void srv_cutReply(http_reply_t* rp);

// A server reply was finished by http_replyDone: its exchange completes at
// the next write done, which comes even when nothing more was written.
void srv_replyFinished(http_reply_t* rp);
// Called with arg at each write-done event of the connection while its
// reply is not finished (the proxy resumes reading its target there). NULL
// removes the hook.
void srv_setDrainHook(http_reply_t* rp, void (*drain)(void* arg), void* arg);

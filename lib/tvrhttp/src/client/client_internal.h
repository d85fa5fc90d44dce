// The client unit's internal interface: its event steps and the flow
// control the proxy drives.
#pragma once

#include <tvrhttp/client.h>

#include <dmbus/sl/peer.h>

bool cl_handleWriteDone(peer_info_t* peer);
bool cl_handleRead(peer_info_t* peer);
bool cl_handleClose(peer_info_t* peer);

void cl_setState(http_client_t* cl, http_clientState_t state);
void cl_expectState(http_client_t* cl, http_clientState_t expected);
void cl_checkOwnership(cl_peerContext_t* ctx);
// The context while it is still the peer's: a handler of the caller may
// stop the client or the connection may have gone.
bool cl_attached(peer_info_t* peer, const cl_peerContext_t* ctx);
// Lets go of the context: no longer the peer's user data nor the client's
// peer; freed by the caller.
void cl_detach(peer_info_t* peer, cl_peerContext_t* ctx);
void cl_freeContext(cl_peerContext_t* ctx);
// The end of a complete reply: the caller's handlers, the resets, INIT.
// closing: from the close step, the context already detached.
void cl_finish(cl_peerContext_t* ctx, peer_info_t* peer, bool closing);

// Flow control: reading the reply is held back (the reply's receiver is
// slow) and taken up again, from the loop, with what has arrived meanwhile.
void cl_holdRead(http_client_t* cl);
void cl_resumeRead(http_client_t* cl);
// Called with arg at each write-done event while the request is still
// being written (the proxy resumes reading its requester there).
void cl_setDrainHook(http_client_t* cl, void (*drain)(void* arg), void* arg);
// Bytes queued for the peer and not yet sent.
size_t cl_outputPending(http_client_t* cl);

// The proxy unit's internal interface.
#pragma once

#include <tvrhttp/proxy.h>

#include <cstdio>

void proxy_setState(http_proxy_t* proxy, http_proxyState_t state);
void proxy_expectState(http_proxy_t* proxy, http_proxyState_t expected);
// The body pump, 4096 bytes at a time, from in to out as far as in has
// data. 0, or -1 (state ERROR).
int proxy_copyBody(http_proxy_t* proxy, FILE* in, FILE* out);
size_t proxy_maxBuffered(const http_proxy_t* proxy);

// The embedded client's handlers.
int proxy_handleServerReply(http_reply_t* rp, http_request_t* rq);
int proxy_handleServerReplyBody(http_reply_t* rp, http_request_t* rq, FILE* body);
void proxy_handleServerReplyDone(http_reply_t* rp, http_request_t* rq);
void proxy_handleServerError(http_reply_t* rp, http_request_t* rq);

// The target failed before the exchange ended (status: 502 it broke the
// protocol, 504 it closed without a reply or kept us waiting): a requester
// with no answer yet gets status, one whose reply has begun is cut.
void proxy_failTarget(http_proxy_t* proxy, http_statusCode_t status);

// The upstream timeout: started once the request head went out, told of
// every step the target takes, stopped with the proxy.
void proxy_timerStart(http_proxy_t* proxy);
void proxy_progress(http_proxy_t* proxy);
void proxy_timerStop(http_proxy_t* proxy);

// The exchange no longer waits on its target (its reply head went out, or
// it ended): its place among the server's waiting exchanges goes back.
void proxy_waitEnd(http_proxy_t* proxy);

// Flow control: the two sides' drain hooks.
void proxy_requesterDrained(void* arg);
void proxy_targetDrained(void* arg);

// Whether a header is the connection's own (hop-by-hop) and stays on its
// side: the fixed set, and the names a Connection header lists.
bool proxy_hopByHop(int code, const char* name, const char* connectionValue);
// Copies the end-to-end headers of from into to. -1 with the name of the
// header that could not be stored.
int proxy_copyHeaders(http_message_t* from, http_message_t* to, bool request, const char** failed);

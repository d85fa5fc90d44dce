// Relaying the target's reply: the embedded client's handlers fill the
// received request's reply, which the server sends.
#include "client/client_internal.h"
#include "proxy/proxy_internal.h"
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

using namespace tvrhttp;

namespace {

http_proxy_t* proxyOf(http_request_t* rq)
{
    return static_cast<http_proxy_t*>(http_requestUserData(rq));
}

const char* pathOf(http_request_t* rq)
{
    const char* path = rq ? http_requestPath(rq) : nullptr;
    return path ? path : "unknown";
}

bool oldRequester(http_proxy_t* proxy)
{
    return http_requestVersion(proxy->clientRequest)->minor == 0;
}

// A failure after the head went out: what the requester was sent goes out,
// then its connection ends without the reply's end, so that the cut shows.
int abandonRequester(http_proxy_t* proxy)
{
    proxy_setState(proxy, HTTP_PROXY_ERROR);
    proxy_timerStop(proxy);
    srv_cutReply(proxy->clientReply);
    return -1;
}

}  // namespace

int proxy_handleServerReply(http_reply_t* rp, http_request_t* rq)
{
    http_proxy_t* proxy = proxyOf(rq);
    const char* phrase = rp->reasonPhrase ? rp->reasonPhrase : "";
    HT_INFO(zone::proxy, "handling reply %s for request %s", phrase, pathOf(proxy->clientRequest));
    proxy_expectState(proxy, HTTP_PROXY_SERVER_REQUEST_FORWARDED);
    proxy_progress(proxy);
    http_message_t* head = &rp->message;
    if (http_replyBodyType(rp) == HTTP_BODY_UNKNOWN) {
        // A body we cannot frame cannot be relayed: the target's fault.
        HT_ERROR(zone::proxy, "unable to read the target's reply body");
        head->_errorStatus = HTTP_SC_BAD_GATEWAY;
        return -1;
    }
    http_reply_t* out = proxy->clientReply;
    if (http_replyStatusCodeSet(out, http_replyStatusCode(rp), nullptr) != 0) {
        HT_ERROR(zone::proxy, "unable to set reply status line");
        proxy_setState(proxy, HTTP_PROXY_ERROR);
        return -1;
    }
    const char* failed = "";
    if (proxy_copyHeaders(&rp->message, &out->message, false, &failed) != 0) {
        HT_ERROR(zone::proxy, "unable to forward reply header %s", failed);
        proxy_setState(proxy, HTTP_PROXY_ERROR);
        return -1;
    }
    if (proxy->beforeSendingReply && proxy->beforeSendingReply(proxy, out) < 0) {
        HT_ERROR(zone::proxy, "before sending reply errored, do nothing anymore");
        proxy->_abandoned = 1;
        return 0;
    }
    http_messageBodyType_t framing = http_replyBodyType(rp);
    if (framing == HTTP_BODY_CLOSE && !oldRequester(proxy)) {
        // Relayed without knowing its length.
        http_hdrTransferEncoding_t te{};
        te.header.code = HTTP_HDR_TRANSFER_ENCODING;
        te.transferEncoding = HTTP_TE_CHUNKED;
        int rc = http_replyHeaderSet(out, &te.header);
        http_hdrCleanup(&te.header);
        if (rc != 0) {
            HT_ERROR(zone::proxy, "unable to forward reply header %s", "Transfer-Encoding");
            proxy_setState(proxy, HTTP_PROXY_ERROR);
            return -1;
        }
    }
    if (http_replySend(out) < 0) {
        HT_ERROR(zone::proxy, "unable to forward reply");
        proxy_setState(proxy, HTTP_PROXY_ERROR);
        return -1;
    }
    proxy_setState(proxy, HTTP_PROXY_RECEIVING_SERVER_REPLY);
    proxy_waitEnd(proxy);
    HT_INFO(zone::proxy, "reply message as been forwarded");
    return 0;
}

int proxy_handleServerReplyBody(http_reply_t* rp, http_request_t* rq, FILE* body)
{
    http_proxy_t* proxy = proxyOf(rq);
    HT_INFO(zone::proxy, "handling reply body for request %s", pathOf(proxy->clientRequest));
    proxy_progress(proxy);
    if (proxy->_abandoned)
        return http_replyBodyDiscard(rp) < 0 && http_replyState(rp) == HTTP_MSG_ERROR ? -1 : 0;
    FILE* out = http_replyBody(proxy->clientReply);
    proxy_expectState(proxy, HTTP_PROXY_RECEIVING_SERVER_REPLY);
    if (proxy_copyBody(proxy, body, out) < 0)
        return abandonRequester(proxy);
    peer_info_t* requester = http_replyPeer(proxy->clientReply);
    if (!proxy->_replyHeld && peer_outputPending(requester) > proxy_maxBuffered(proxy)) {
        // The requester reads slower than the target sends.
        proxy->_replyHeld = 1;
        cl_holdRead(&proxy->client);
    }
    return 0;
}

void proxy_handleServerReplyDone(http_reply_t*, http_request_t* rq)
{
    http_proxy_t* proxy = proxyOf(rq);
    HT_INFO(zone::proxy, "reply has been received: %s", pathOf(proxy->clientRequest));
    if (proxy->_abandoned)
        return;
    proxy_expectState(proxy, HTTP_PROXY_RECEIVING_SERVER_REPLY);
    proxy_timerStop(proxy);
    // Ends the body (the last chunk) and the reply; the server's write-done
    // step then completes the exchange.
    if (http_replyDone(proxy->clientReply) != 0) {
        abandonRequester(proxy);
        return;
    }
    proxy_setState(proxy, HTTP_PROXY_FORWARDING_CLIENT_REPLY);
}

void proxy_waitEnd(http_proxy_t* proxy)
{
    if (!proxy->_waits)
        return;
    proxy->_waits = 0;
    if (proxy->clientRequest)
        srv_waitEnd(proxy->clientRequest);
}

void proxy_failTarget(http_proxy_t* proxy, http_statusCode_t status)
{
    proxy_timerStop(proxy);
    proxy_waitEnd(proxy);
    if (proxy->state == HTTP_PROXY_FORWARDING_CLIENT_REPLY || proxy->state == HTTP_PROXY_CLIENT_REPLY_FORWARDED)
        return;
    http_reply_t* out = proxy->clientReply;
    if (http_replyState(out) >= HTTP_MSG_BODY) {
        abandonRequester(proxy);
        return;
    }
    // Nothing has gone out: what was staged of the target's head goes.
    http_version_t version = *http_replyVersion(out);
    http_replyReset(out);
    http_replyVersionSet(out, version.major, version.minor);
    http_replyWithDefault(out, status);
    proxy_setState(proxy, HTTP_PROXY_FORWARDING_CLIENT_REPLY);
    // The rest of a request body is dropped as it comes.
    if (proxy->_requestHeld) {
        proxy->_requestHeld = 0;
        http_serverResumeRequest(proxy->clientRequest);
    }
}

void proxy_handleServerError(http_reply_t* rp, http_request_t* rq)
{
    http_proxy_t* proxy = proxyOf(rq);
    HT_INFO(zone::proxy, "server error %s %s", proxy->client.host ? proxy->client.host : "",
            pathOf(proxy->clientRequest));
    // A reply that began and could not be read is the target breaking the
    // protocol; a connection closed before any reply, a target gone.
    bool broken = http_msgErrorStatus(&rp->message) != 0;
    proxy_failTarget(proxy, broken ? HTTP_SC_BAD_GATEWAY : HTTP_SC_GATEWAY_TIMEOUT);
}

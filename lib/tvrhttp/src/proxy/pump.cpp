// Moving body bytes between the two sides, and holding a side back while
// the other one's output waits.
#include "client/client_internal.h"
#include "proxy/proxy_internal.h"
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <cerrno>

using namespace tvrhttp;

int proxy_copyBody(http_proxy_t* proxy, FILE* in, FILE* out)
{
    HT_INFO(zone::proxy, "copying body");
    if (!in || !out) {
        proxy_setState(proxy, HTTP_PROXY_ERROR);
        return -1;
    }
    char buf[4096];
    size_t got;
    do {
        errno = 0;
        got = fread(buf, 1, sizeof buf, in);
        int err = errno;
        size_t put = got ? fwrite(buf, 1, got, out) : 0;
        if (got < sizeof buf && !feof(in) && err != EAGAIN) {
            errno = err;
            HT_ERROR(zone::proxy, "unable to read body: %m");
            proxy_setState(proxy, HTTP_PROXY_ERROR);
        }
        if (put < got) {
            HT_ERROR(zone::proxy, "unable to write body: %m");
            proxy_setState(proxy, HTTP_PROXY_ERROR);
        }
    } while (got > 0 && proxy->state != HTTP_PROXY_ERROR);
    if (fflush(out) != 0) {
        HT_ERROR(zone::proxy, "unable to write body: %m");
        proxy_setState(proxy, HTTP_PROXY_ERROR);
        return -1;
    }
    return proxy->state == HTTP_PROXY_ERROR ? -1 : 0;
}

// The requester took what waited for it: the target is read again.
void proxy_requesterDrained(void* arg)
{
    auto* proxy = static_cast<http_proxy_t*>(arg);
    if (!proxy->_replyHeld)
        return;
    proxy->_replyHeld = 0;
    cl_resumeRead(&proxy->client);
}

// The target took what waited for it: the requester is read again.
void proxy_targetDrained(void* arg)
{
    auto* proxy = static_cast<http_proxy_t*>(arg);
    proxy_progress(proxy);
    if (!proxy->_requestHeld)
        return;
    proxy->_requestHeld = 0;
    http_serverResumeRequest(proxy->clientRequest);
}

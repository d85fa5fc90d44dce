// Serving a request's path from a document root.
#include "message/message_internal.h"
#include "server/server_internal.h"
#include "static/static_internal.h"
#include "trace.h"
#include "uri/uri_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

using namespace tvrhttp;

namespace {

// Whether gzip may be offered: not to MSIE 6, and not to a client whose
// Accept-Encoding leaves gzip out or gives it q=0. Without the header any
// coding is acceptable.
bool gzipAccepted(http_request_t* rq)
{
    // The first of each, in one walk of the head.
    const char* agent = nullptr;
    const char* accept = nullptr;
    http_message_t* msg = &rq->msg;
    http_msgHeadersReset(msg);
    for (char* rec = msg->_hdrStart; (!agent || !accept) && rec && msg->_hdrEnd && rec < msg->_hdrEnd;
         rec = msg_recordAfter(rec)) {
        auto code = static_cast<unsigned char>(*rec);
        if (code == HTTP_HDR_USER_AGENT && !agent)
            agent = rec + 1;
        else if (code == HTTP_HDR_ACCEPT_ENCODING && !accept)
            accept = rec + 1;
    }
    if (agent && strstr(agent, "MSIE 6.")) {
        HT_INFO(zone::server, "cannot serve gzipped file to ie6 (too buggy)");
        return false;
    }
    if (!accept)
        return true;
    for (const char* p = accept; *p;) {
        p += strspn(p, " \t,");
        size_t len = strcspn(p, ",");
        std::string item(p, len);
        p += len;
        size_t semi = item.find(';');
        std::string coding = item.substr(0, semi);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.pop_back();
        if (strcasecmp(coding.c_str(), "gzip") != 0 && coding != "*")
            continue;
        if (semi == std::string::npos)
            return true;
        const char* q = strcasestr(item.c_str() + semi, "q=");
        return !q || strtod(q + 2, nullptr) > 0;
    }
    return false;
}

int fail(http_reply_t* rp, int status)
{
    http_replyWithDefault(rp, static_cast<http_statusCode_t>(status));
    return -1;
}

int sendFound(http_reply_t* rp, const srv_staticFile& file, bool own)
{
    if (file.gzipped && http_replyHeaderValueSet(rp, "Content-Encoding", "gzip") != 0)
        return -1;
    if (file.type && http_replyHeaderValueSet(rp, "Content-Type", "%s", file.type) != 0)
        return -1;
    return srv_sendOpenFile(rp, file.fd, file.size, own, file.share, file.whole ? file.bytes.data() : nullptr);
}

}  // namespace

extern "C" TVRHTTP_API int http_serverRequestSendFile(http_request_t* rq, http_reply_t* rp, const char* docRoot)
{
    HT_INFO(zone::server, "sending static file");
    if (!rq || !rp || !docRoot)
        return -1;
    if (http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr) != 0)
        return -1;
    const char* path = http_requestPath(rq);
    if (!path || !uri_pathNamesOneFile(path))
        return fail(rp, HTTP_SC_BAD_REQUEST);
    // A directory's index is served plain; "/.gz" is no variant of "/".
    size_t pathLen = strlen(path);
    bool gzip = pathLen > 0 && path[pathLen - 1] != '/' && gzipAccepted(rq);

    srv_peerContext_t* ctx = srv_contextOfReply(rp);
    http_server_t* srv = ctx ? ctx->srv : nullptr;
    // Kept from request to request (one loop, one thread): no allocation;
    // made only when the cache has to be changed.
    static thread_local std::string key;
    std::string_view root(docRoot), wanted(path, pathLen);
    uint64_t now = srv_now();
    if (srv) {
        if (const srv_staticFile* cached = srv_fileCacheFind(srv, root, wanted, gzip, now)) {
            int rc = sendFound(rp, *cached, false);
            if (rc <= 0)
                return rc;
            srv_fileCacheForget(srv, root, wanted, gzip);  // the file changed: look again
        }
        if (!srv_fileCacheKey(key, root, wanted, gzip))
            return fail(rp, HTTP_SC_SERVER_ERROR);
    }
    srv_staticFile file;
    if (int status = srv_lookupFile(docRoot, path, gzip, file))
        return fail(rp, status);
    const srv_staticFile* found = srv ? srv_fileCachePut(srv, key, std::move(file), now) : nullptr;
    int rc = found ? sendFound(rp, *found, false) : sendFound(rp, file, true);
    if (rc != 0) {
        HT_ERROR(zone::server, "unable to send file");
        if (found)
            srv_fileCacheForget(srv, root, wanted, gzip);
        return -1;
    }
    return 0;
}

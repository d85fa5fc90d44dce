// The upload benchmark's library server: libtvrhttp's server and multipart
// reader storing the file parts as tvrhttpd's upload does (a temporary
// file per part, written as it arrives from a 64 KiB buffer, named after
// the part's file name once the body is in), without the MD5 on the way,
// so its rate is the library's own.
// Usage: http_upload_server DIR (listens on an ephemeral port of
// 127.0.0.1 and prints it).
#include <tvrhttp/tvrhttp.h>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared by the handlers. The signal handler stops this server, and onStopped sets done, which
// ends the main loop.
std::string dir;
http_server_t server{};
bool done = false;

// A part whose body is fully written. It is renamed from tmpPath to dir/name only when the whole
// request succeeds.
struct StoredPart {
    std::string tmpPath;
    std::string name;
};

// Attached as the request's user data by onRequest and freed by release. fd is -1 while no file
// part is open, so form fields are read but not stored.
struct Upload {
    http_msgMultipart_t mp{};  // first: a part's owner is the reader
    int fd = -1;
    std::string tmpPath;
    std::string name;
    std::vector<StoredPart> stored;
    bool failed = false;
};

Upload* uploadOf(http_message_t* part)
{
    // The part's owner is the reader u->mp; the cast holds only while mp stays Upload's first
    // member.
    return reinterpret_cast<Upload*>(part->owner);
}

// Removes the part being written and every finished temporary file still waiting for its name.
void dropFiles(Upload* u)
{
    if (u->fd >= 0) {
        close(u->fd);
        u->fd = -1;
        unlink(u->tmpPath.c_str());
    }
    for (const StoredPart& p : u->stored)
        unlink(p.tmpPath.c_str());
    u->stored.clear();
}

// Renames in order and stops at the first failure, leaving stored for release to remove. A file
// already carrying the same name is replaced.
bool nameFiles(Upload* u)
{
    for (const StoredPart& p : u->stored)
        if (rename(p.tmpPath.c_str(), (dir + "/" + p.name).c_str()) != 0)
            return false;
    u->stored.clear();
    return true;
}

// A file part gets a temporary file; its name is the last element of the
// client's file name (the benchmark's client sends plain names).
int onPart(http_message_t* part)
{
    Upload* u = uploadOf(part);
    http_hdrContentDisposition_t cd{};
    cd.header.code = HTTP_HDR_CONTENT_DISPOSITION;
    const char* filename = nullptr;
    if (http_msgHeader(part, &cd.header) == 0)
        filename = http_hdrGetParameter(cd.parameters, "filename");
    int rc = 0;
    // A part without a filename parameter is a form field: fd stays -1 and rc stays 0.
    if (filename) {
        const char* slash = strrchr(filename, '/');
        // Keeps what follows the last '/': "a/b/c.bin" gives "c.bin", and "a/b/" gives an empty
        // name.
        u->name = slash ? slash + 1 : filename;
        u->tmpPath = dir + "/.upload-XXXXXX";
        // mkostemp fills the XXXXXX in place. Final names may not start with '.', so they never
        // clash with temporary names.
        u->fd = mkostemp(u->tmpPath.data(), O_CLOEXEC);
        // An already open temporary file stays in fd for dropFiles to remove.
        rc = u->name.empty() || u->name[0] == '.' || u->fd < 0 ? -1 : 0;
    }
    http_hdrCleanup(&cd.header);
    return rc;
}

int onPartBody(http_message_t* part, FILE* body)
{
    Upload* u = uploadOf(part);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, body)) > 0) {
        if (u->fd < 0)
            continue;  // a form field: not stored
        for (size_t off = 0; off < n;) {
            ssize_t w = write(u->fd, buf + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return -1;
            off += static_cast<size_t>(w);
        }
    }
    if (ferror(body))
        return errno == EAGAIN ? 0 : -1;
    if (u->fd < 0)
        return 0;
    // End of the part: close the file and queue it for naming.
    close(u->fd);
    u->fd = -1;
    u->stored.push_back({u->tmpPath, u->name});
    return 0;
}

void release(http_request_t* rq)
{
    auto* u = static_cast<Upload*>(http_requestUserData(rq));
    if (!u)
        return;
    // Cleared first, so a second call from the other handler does nothing.
    http_requestUserDataSet(rq, nullptr);
    dropFiles(u);
    http_msgMultipartCleanup(&u->mp);
    delete u;
}

void answer(http_reply_t* rp, http_statusCode_t code)
{
    http_replyStatusCodeSet(rp, code, nullptr);
    http_replyHeaderValueSet(rp, "Content-Length", "0");
    if (http_replySend(rp) == 0)
        http_replyDone(rp);
}

int onRequest(http_request_t* rq, http_reply_t* rp)
{
    if (http_requestMethod(rq) != HTTP_METHOD_POST) {
        http_replyWithDefault(rp, HTTP_SC_METHOD_NOT_ALLOWED);
        return 0;
    }
    auto* u = new Upload;
    // Attached before the reader starts, so release frees it on the failure path too.
    http_requestUserDataSet(rq, u);
    if (http_msgMultipartInitialize(&u->mp, &rq->msg) != 0) {
        // Sends the 400 now; failed makes onRequestBody discard the rest of the body.
        u->failed = true;
        answer(rp, HTTP_SC_BAD_REQUEST);
        return 0;
    }
    u->mp.partHandler = onPart;
    u->mp.partBodyHandler = onPartBody;
    return 0;
}

int onRequestBody(http_request_t* rq, http_reply_t* rp, FILE*)
{
    auto* u = static_cast<Upload*>(http_requestUserData(rq));
    if (u->failed)
        return http_requestBodyDiscard(rq) < 0 && http_requestState(rq) == HTTP_MSG_ERROR ? -1 : 0;
    if (http_msgMultipartHandleRead(&u->mp) < 0) {
        u->failed = true;
        dropFiles(u);
        // Answers only if no reply has started and the message carries no error status of its own.
        if (http_replyState(rp) == HTTP_MSG_INIT && !http_msgErrorStatus(&rq->msg))
            answer(rp, HTTP_SC_BAD_REQUEST);
        return 0;
    }
    // Complete only when the multipart end is seen and the request body is fully read.
    if (u->mp.state == HTTP_MULTIPART_FINI && http_requestState(rq) == HTTP_MSG_DONE) {
        bool named = nameFiles(u);
        if (!named)
            u->failed = true;
        answer(rp, named ? HTTP_SC_OK : HTTP_SC_SERVER_ERROR);
    }
    return 0;
}

void onReplyDone(http_reply_t*, http_request_t* rq)
{
    release(rq);
}

void onError(http_request_t* rq, http_reply_t*)
{
    release(rq);
}

void onStopSignal(int)
{
    http_serverStop(&server);
}

void onStopped(http_server_t*)
{
    done = true;
}

int boundPort(peer_info_t* listener)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(peer_getFd(listener), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: http_upload_server DIR\n");
        return 2;
    }
    dir = argv[1];
    if (!connection_initLibrary())
        return 1;
    connection_info_t* con = connection_create();
    peer_info_t* listener = connection_listenOnTCP(con, "127.0.0.1", "0", 0);
    if (!listener) {
        fprintf(stderr, "http_upload_server: cannot listen\n");
        return 1;
    }
    server.peer = listener;
    server.requestHandler = onRequest;
    server.requestBodyHandler = onRequestBody;
    server.replyDoneHandler = onReplyDone;
    server.errorHandler = onError;
    server.stoppedHandler = onStopped;
    // Largest value, so the server sets no limit on upload size.
    server.maxBodySize = ~0ULL;
    if (http_serverStart(&server) != 0)
        return 1;
    connection_setSignalEventHandler(con, SIGTERM, onStopSignal);
    // Flushed so that a parent reading the pipe gets the port at once.
    printf("%d\n", boundPort(listener));
    fflush(stdout);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    // Runs until onStopped sets done, after the SIGTERM handler has called http_serverStop.
    while (!done)
        if (connection_waitForEvents_r(&list, 0, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&list, nullptr, nullptr);
    llist_cleanup(&list);
    connection_destroy(con);
    connection_exitLibrary();
    return 0;
}

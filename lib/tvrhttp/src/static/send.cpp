// Sending an open file as a reply body: the head, then the body.
#include "body/body_internal.h"
#include "message/message_internal.h"
#include "reply/reply_internal.h"
#include "server/server_internal.h"
#include "static/static_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tvrhttp;

namespace {

// A file this small goes out with its head, in the connection's queue:
// one send, where a large file takes a send and sendfile calls.
constexpr size_t smallFile = 16 * 1024;

// Room for the head in front of a small file, so that the file is read
// right behind its head; a larger head takes the long way.
constexpr size_t headRoom = 2048;

// 1: the file holds fewer bytes than its size said (nothing sent).
int sendSmall(http_reply_t* rp, int fd, size_t size, const char* bytes)
{
    char buf[headRoom + smallFile];
    size_t head = rp_formatHeadInto(rp, buf, headRoom);
    char* body = buf + head;
    if (bytes) {
        memcpy(body, bytes, size);
    } else {
        ssize_t got = srv_readFile(fd, body, size);
        if (got < 0) {
            HT_ERROR(zone::server, "unable to read from file: %m");
            return -1;
        }
        if (static_cast<size_t>(got) < size)
            return 1;
    }
    // The head and the body in one write; the body goes past the reply's
    // body stream, so the reply is finished as it stands.
    if ((head ? rp_sendFormatted(rp, buf, head + size) : rp_sendHead(rp, body, size)) != 0) {
        HT_ERROR(zone::server, "unable to send reply");
        return -1;
    }
    rp->message._state = HTTP_MSG_DONE;
    srv_replyFinished(rp);
    return 0;
}

// Holds partial segments back (on) or lets them go (off). The head of a
// large file and the start of its body then leave in full segments: sent
// alone, the head halved the rate of 1 MiB replies to wrk on loopback.
// Not for every socket (a local one): then nothing changes.
void cork(peer_info_t* peer, int on)
{
    setsockopt(peer_getFd(peer), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// The head of a large file straight to the socket when nothing waits before
// it, marked as having more to follow: it leaves with the file's first bytes
// as the cork would make it, without the two calls that set and clear the
// cork. What the socket does not take waits in the connection's queue, and
// the file behind it. False: nothing was sent (the usual way then).
bool sendHeadAhead(http_reply_t* rp, peer_info_t* peer)
{
    if (peer_outputPending(peer) != 0)
        return false;
    char head[headRoom];
    size_t n = rp_formatHeadInto(rp, head, sizeof head);
    if (n == 0)
        return false;
    ssize_t sent = send(peer_getFd(peer), head, n, MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return false;
    if (static_cast<size_t>(sent) < n && !peer_write(peer, head + sent, n - static_cast<size_t>(sent))) {
        rp->message._state = HTTP_MSG_ERROR;
        return true;
    }
    HT_INFO(zone::reply, "sending reply");
    rp->message._state = HTTP_MSG_BODY;
    return true;
}

// At most this much of a large file waits unsent in the socket. Bytes the
// socket holds beyond what the client's window takes are sent later by the
// kernel on behalf of the client's acknowledgements, on the client's CPU;
// for a local client reading 1 MiB replies, that cost it 10-20% of its
// rate. Kept shallow, the socket asks for more on the write events and the
// sending stays with the server. Not on a connection that ends with this
// reply: its client's window is still small, each call then sent a window
// and 32 KiB, and a 1 MiB file took 10 to 20 calls and as many wake-ups,
// twice the CPU the whole file given to the socket at once costs.
constexpr int unsentBound = 32 * 1024;

void keepUnsentShallow(srv_peerContext_t* ctx, peer_info_t* peer)
{
    if (ctx->_unsentBound)
        return;
    ctx->_unsentBound = 1;
    setsockopt(peer_getFd(peer), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBound, sizeof unsentBound);
}

int setLength(http_reply_t* rp, uint64_t size)
{
    char digits[24];
    size_t n = sizeof digits;
    uint64_t left = size;
    do {
        digits[--n] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left);
    if (msg_storeOwnHeader(&rp->message, HTTP_HDR_CONTENT_LENGTH, digits + n, sizeof digits - n) != 0)
        return -1;
    body_frameByLength(&rp->message, size);
    return 0;
}

}  // namespace

ssize_t srv_readFile(int fd, char* buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int srv_sendOpenFile(http_reply_t* rp, int fd, off_t size, bool own, srv_fileShare* share, const char* bytes)
{
    srv_peerContext_t* ctx = srv_contextOfReply(rp);
    if (!ctx || ctx->fileFd >= 0 || size < 0 || setLength(rp, static_cast<uint64_t>(size)) != 0) {
        if (own)
            close(fd);
        return -1;
    }
    bool body = http_replyHasBody(rp);
    if (static_cast<uint64_t>(size) <= smallFile || !body) {
        int rc = body ? sendSmall(rp, fd, static_cast<size_t>(size), bytes) : 0;
        if (rc == 0 && !body) {
            // Nothing to send but the head (HEAD, an empty file).
            rc = http_replySend(rp) == 0 ? http_replyDone(rp) : -1;
            if (rc)
                HT_ERROR(zone::server, "unable to send reply");
        }
        if (own)
            close(fd);
        return rc;
    }
    // The body follows the head on the write events, straight from the
    // file to the socket.
    // The transfer holds the descriptor: its own, the shared one, or a copy.
    int mine = own || share ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0)
        return -1;
    ctx->_fileShare = !own && share ? srv_fileShareTake(share) : nullptr;
    ctx->fileFd = mine;
    peer_info_t* peer = http_replyPeer(rp);
    if (srv_keepsAlive(ctx))
        keepUnsentShallow(ctx, peer);
    bool ahead = sendHeadAhead(rp, peer);
    if (!ahead && http_replySend(rp) != 0) {
        HT_ERROR(zone::server, "unable to send reply");
        srv_releaseFile(ctx);
        return -1;
    }
    if (http_replyState(rp) == HTTP_MSG_ERROR) {
        HT_ERROR(zone::server, "unable to send reply");
        srv_releaseFile(ctx);
        return -1;
    }
    if (!ahead)
        cork(peer, 1);
    if (!peer_setStreamType(peer, peer_stream_direct_io)) {
        HT_ERROR(zone::server, "unable to switch stream to direct io");
        if (!ahead)
            cork(peer, 0);
        srv_releaseFile(ctx);
        return -1;
    }
    ctx->fileOffset = 0;
    ctx->fileSize = size;
    int rc = srv_startFile(ctx, peer);
    // A head held back with nothing behind it yet is let go.
    if (!ahead || (rc == 0 && ctx->fileFd >= 0 && ctx->fileOffset == 0))
        cork(peer, 0);
    if (rc != 0) {
        // The head is out: the connection cannot carry another reply.
        rp->message._state = HTTP_MSG_ERROR;
        return -1;
    }
    return 0;
}

extern "C" TVRHTTP_API int http_serverSendFile(http_reply_t* rp, const char* path)
{
    HT_INFO(zone::server, "sending file %s", path ? path : "");
    if (!rp || !path)
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        HT_ERROR(zone::server, "unable to open path %s: %m", path);
        http_replyWithDefault(rp, HTTP_SC_NOT_FOUND);
        return -1;
    }
    struct stat st{};
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        errno = EINVAL;  // only regular files have a size to send
    }
    if (!ok) {
        HT_ERROR(zone::server, "unable to stat file %s: %m", path);
        http_replyWithDefault(rp, HTTP_SC_NOT_FOUND);
        close(fd);
        return -1;
    }
    int rc = srv_sendOpenFile(rp, fd, st.st_size, true);
    return rc == 0 ? 0 : -1;
}

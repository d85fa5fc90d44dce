// The file writer: the body of a static file, straight from the file to the
// socket on the connection's write events.
#include "server/server_internal.h"
#include "static/static_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/sendfile.h>
#include <unistd.h>

using namespace tvrhttp;

namespace {

// One write event sends at most this much, so that a large download leaves
// room for the other connections of the loop.
constexpr size_t eventBudget = 1u << 20;

// Whether the program ignores SIGPIPE, looked at when a transfer starts:
// then sendfile needs no guard.
thread_local bool pipeIgnored = false;

// sendfile raises SIGPIPE on a connection the client reset, even when it
// returns what it sent before the reset; a program that keeps the default
// action would die of it. The signal is held back for the call, and one it
// caused is taken before it is let through again.
ssize_t sendfileQuiet(int out, int in, off_t* offset, size_t count)
{
    if (pipeIgnored)
        return sendfile(out, in, offset, count);
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    // Already pending for the program: not ours to take.
    bool theirs = sigismember(&old, SIGPIPE) && sigpending(&pendingBefore) == 0 &&
                  sigismember(&pendingBefore, SIGPIPE);
    ssize_t n = sendfile(out, in, offset, count);
    int err = errno;
    // A call that sent all it was asked met no broken connection.
    if (!theirs && (n < 0 || static_cast<size_t>(n) < count)) {
        timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

void clearFile(srv_peerContext_t* ctx)
{
    srv_releaseFile(ctx);
    ctx->fileSize = 0;
    ctx->fileOffset = 0;
}

bool release(srv_peerContext_t* ctx)
{
    HT_INFO(zone::server, "cleanup static file descriptor");
    clearFile(ctx);
    return false;
}

// The last byte is out: the reply is finished as it stands (the body went
// past the reply's body stream), and the connection goes back to its queue.
bool finish(srv_peerContext_t* ctx, peer_info_t* peer)
{
    HT_INFO(zone::server, "static file sent");
    ctx->rp.message._state = HTTP_MSG_DONE;
    clearFile(ctx);
    peer_setEventHandler(peer, peer_event_write, 2, nullptr);
    if (!peer_setStreamType(peer, peer_stream_buffered_io)) {
        HT_ERROR(zone::server, "unable to switch stream type to buffered, closing connection");
        return false;
    }
    return true;
}

// One pass by read and write; the bytes the socket does not take are read
// again next time, from fileOffset. >0 sent, 0 would block, <0 failed.
ssize_t copyPass(srv_peerContext_t* ctx, peer_info_t* peer, size_t want)
{
    if (lseek(ctx->fileFd, ctx->fileOffset, SEEK_SET) < 0) {
        HT_ERROR(zone::server, "unable to seek into file: %m");
        return -1;
    }
    char buf[4096];
    ssize_t got = read(ctx->fileFd, buf, std::min(want, sizeof buf));
    if (got < 0) {
        if (errno == EAGAIN) {
            HT_INFO(zone::server, "need to read more data for static file");
            return 0;
        }
        HT_ERROR(zone::server, "unable to read from file: %m");
        return -1;
    }
    if (got == 0) {
        HT_ERROR(zone::server, "file ended before its size, %lld bytes missing",
                 static_cast<long long>(ctx->fileSize - ctx->fileOffset));
        return -1;
    }
    FILE* out = peer_outStream(peer, true);
    errno = 0;
    size_t put = out ? fwrite(buf, 1, static_cast<size_t>(got), out) : 0;
    if (put == 0) {
        if (out)
            clearerr(out);
        if (errno == EAGAIN) {
            HT_INFO(zone::server, "need to send more data for static file");
            return 0;
        }
        HT_ERROR(zone::server, "unable to write to socket: %m");
        return -1;
    }
    if (out)
        clearerr(out);
    ctx->fileOffset += static_cast<off_t>(put);
    return static_cast<ssize_t>(put);
}

}  // namespace

void srv_releaseFile(srv_peerContext_t* ctx)
{
    if (ctx->_fileShare)
        srv_fileShareRelease(static_cast<srv_fileShare*>(ctx->_fileShare));
    else if (ctx->fileFd >= 0)
        close(ctx->fileFd);
    ctx->_fileShare = nullptr;
    ctx->fileFd = -1;
}

namespace {

enum class Pass { sent, more, failed };

// Sends what one write event may: up to the budget, until the socket is
// full, or to the end of the file.
Pass sendSome(srv_peerContext_t* ctx, peer_info_t* peer)
{
    if (ctx->fileSize == 0)
        return Pass::failed;
    int sock = peer_getFd(peer);
    size_t budget = eventBudget;
    while (budget > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(ctx->fileSize - ctx->fileOffset), budget));
        ssize_t n = -1;
        bool copy = !(peer_capabilities(peer) & PEER_CAP_SENDFILE);
        if (!copy) {
            errno = 0;
            n = sendfileQuiet(sock, ctx->fileFd, &ctx->fileOffset, want);
            if (n == 0) {
                HT_ERROR(zone::server, "file ended before its size, %lld bytes missing",
                         static_cast<long long>(ctx->fileSize - ctx->fileOffset));
                return Pass::failed;
            }
            if (n < 0 && errno == EAGAIN) {
                HT_INFO(zone::server, "need to send more data for static file");
                return Pass::more;
            }
            if (n < 0) {
                HT_ERROR(zone::server, "unable to use sendfile: %m, falling back on read/write");
                copy = true;
            }
        }
        if (copy) {
            n = copyPass(ctx, peer, want);
            if (n < 0)
                return Pass::failed;
            if (n == 0)
                return Pass::more;
        }
        budget -= std::min(budget, static_cast<size_t>(n));
        srv_noteWritten(ctx);
        if (ctx->fileOffset >= ctx->fileSize)
            return Pass::sent;
        HT_INFO(zone::server, "%lld bytes sent, %lld bytes left", static_cast<long long>(ctx->fileOffset),
                static_cast<long long>(ctx->fileSize - ctx->fileOffset));
        // A short send: the socket is full, the write event comes back
        // when it has room (one call saved on the EAGAIN).
        if (!copy && static_cast<size_t>(n) < want)
            return Pass::more;
    }
    return Pass::more;
}

}  // namespace

bool srv_handleWriteFile(peer_info_t* peer)
{
    srv_peerContext_t* ctx = srv_context(peer);
    if (!ctx)
        return false;
    srv_checkOwnership(ctx);
    HT_INFO(zone::server, "sending static file");
    if (ctx->fileFd < 0) {
        HT_ERROR(zone::server, "requested to send static file when none is defined");
        return false;
    }
    // The head waits in the queue until the socket takes it: the body must
    // not overtake it.
    if (ctx->fileSize > 0 && peer_outputPending(peer) > 0)
        return true;
    switch (sendSome(ctx, peer)) {
    case Pass::sent:
        return finish(ctx, peer) && srv_handleWriteDone(peer);
    case Pass::more:
        return true;
    case Pass::failed:
        break;
    }
    return release(ctx);
}

int srv_startFile(srv_peerContext_t* ctx, peer_info_t* peer)
{
    struct sigaction pipeAction{};
    pipeIgnored = sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_IGN;
    // The socket usually has room at once: the body follows the head
    // without waiting for a write event.
    Pass pass = peer_outputPending(peer) > 0 ? Pass::more : sendSome(ctx, peer);
    switch (pass) {
    case Pass::sent:
        if (!finish(ctx, peer))
            return -1;
        srv_replyFinished(&ctx->rp);
        return 0;
    case Pass::more:
        return peer_setEventHandler(peer, peer_event_write, 2, srv_handleWriteFile) ? 0 : -1;
    case Pass::failed:
        break;
    }
    HT_INFO(zone::server, "cleanup static file descriptor");
    clearFile(ctx);
    return -1;
}

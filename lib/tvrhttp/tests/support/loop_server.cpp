#include "loop_server.h"

#include <dmbus/sl/peer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct LoopConnection {
    LoopServer* server;
    http_request_t rq{};
    http_reply_t rp{};
    std::string body;
    bool closing = false;
};

namespace {

LoopServer* listening = nullptr;

bool onClose(peer_info_t* peer)
{
    auto* c = static_cast<LoopConnection*>(peer_getUserData(peer));
    if (c) {
        http_requestCleanup(&c->rq);
        http_replyCleanup(&c->rp);
        delete c;
        peer_setUserData(peer, nullptr);
    }
    return true;
}

// After the last reply the connection is closed gently: the sending side
// first, then what the client still sends is read and dropped until it
// closes too. Closing with unread input would reset the connection, and the
// client could lose the reply.
bool onDrain(peer_info_t* peer)
{
    FILE* in = peer_inStream(peer);
    char buf[4096];
    while (fread(buf, 1, sizeof buf, in) > 0) {
    }
    if (feof(in))
        peer_destroy(peer);
    else
        clearerr(in);
    return true;
}

bool onWriteDone(peer_info_t* peer)
{
    auto* c = static_cast<LoopConnection*>(peer_getUserData(peer));
    if (c && c->closing) {
        shutdown(peer_getFd(peer), SHUT_WR);
        peer_setEventHandler(peer, peer_event_write_done, 2, nullptr);
        peer_setEventHandler(peer, peer_event_read, 1, onDrain);
    }
    return true;
}

void prepare(LoopConnection* c, peer_info_t* peer)
{
    http_requestReset(&c->rq);
    http_replyReset(&c->rp);
    http_requestModeSet(&c->rq, HTTP_MSG_READ);
    http_replyModeSet(&c->rp, HTTP_MSG_WRITE);
    http_requestStreamSet(&c->rq, peer_inStream(peer));
    http_replyStreamSet(&c->rp, peer_outStream(peer, false));
    c->body.clear();
}

// Answers the request whose head and body are in; false to close.
bool answer(LoopConnection* c)
{
    http_replyVersionSet(&c->rp, 1, http_requestVersion(&c->rq)->minor);
    http_replyRequestMethodSet(&c->rp, http_requestMethod(&c->rq));
    c->server->handler(&c->rq, &c->rp, c->body);
    ++c->server->requests;
    http_hdrConnection_t conn{};
    conn.header.code = HTTP_HDR_CONNECTION;
    bool close = http_requestVersion(&c->rq)->minor == 0 ||
                 (http_requestHeader(&c->rq, &conn.header) == 0 && (conn.connection & HTTP_CONNECTION_CLOSE)) ||
                 http_replyState(&c->rp) != HTTP_MSG_DONE || http_requestState(&c->rq) != HTTP_MSG_DONE;
    http_hdrCleanup(&conn.header);
    return !close;
}

bool onRead(peer_info_t* peer)
{
    auto* c = static_cast<LoopConnection*>(peer_getUserData(peer));
    if (!c || c->closing)
        return true;
    for (;;) {
        http_messageParseState_t state = http_requestState(&c->rq);
        if (state == HTTP_MSG_INIT || state == HTTP_MSG_HEADER) {
            if (http_requestParse(&c->rq) < 0) {
                int status = http_msgErrorStatus(&c->rq.msg);
                if (!status) {
                    peer_destroy(peer);
                    return true;
                }
                ++c->server->refused;
                http_replyVersionSet(&c->rp, 1, 1);
                http_replyHeaderValueSet(&c->rp, "Connection", "close");
                http_replyWithDefault(&c->rp, static_cast<http_statusCode_t>(status));
                c->closing = true;
                peer_setEventHandler(peer, peer_event_read, 1, nullptr);
                return true;
            }
            if (http_requestNeedMoreData(&c->rq))
                return true;
            continue;
        }
        if (state == HTTP_MSG_BODY) {
            FILE* body = http_requestBody(&c->rq);
            if (!body)
                return false;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, body)) > 0)
                c->body.append(buf, n);
            if (http_requestState(&c->rq) == HTTP_MSG_BODY && http_requestNeedMoreData(&c->rq)) {
                clearerr(body);
                return true;
            }
            fclose(body);
            if (http_requestState(&c->rq) != HTTP_MSG_DONE)
                return false;
            continue;
        }
        if (state == HTTP_MSG_DONE) {
            if (!answer(c)) {
                c->closing = true;
                peer_setEventHandler(peer, peer_event_read, 1, nullptr);
                return true;
            }
            prepare(c, peer);
            continue;
        }
        return false;
    }
}

bool onAccept(peer_info_t* peer)
{
    auto* c = new LoopConnection;
    c->server = listening;
    ++listening->connections;
    http_requestInitialize(&c->rq);
    http_replyInitialize(&c->rp);
    msg_setPeer(&c->rq.msg, peer);
    msg_setPeer(&c->rp.message, peer);
    prepare(c, peer);
    peer_setUserData(peer, c);
    peer_setEventHandler(peer, peer_event_read, 1, onRead);
    peer_setEventHandler(peer, peer_event_write_done, 2, onWriteDone);
    peer_setEventHandler(peer, peer_event_close, 0, onClose);
    return true;
}

}  // namespace

LoopServer::LoopServer(Handler h) : handler(std::move(h))
{
    listening = this;
    EXPECT_TRUE(connection_initLibrary());
    con_ = connection_create();
    llist_initialize(&list_);
    llist_append(&list_, connection_getIterator(con_));
    peer_info_t* l = connection_listenOnTCP(con_, "127.0.0.1", "0", 0);
    EXPECT_NE(l, nullptr);
    if (!l)
        return;
    peer_setEventHandler(l, peer_event_accepted, 1, onAccept);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(peer_getFd(l), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = std::to_string(ntohs(sa.sin_port));
}

LoopServer::~LoopServer()
{
    llist_cleanup(&list_);
    connection_destroy(con_);
    connection_exitLibrary();
    listening = nullptr;
}

LoopServer::Result LoopServer::run(const std::vector<std::string>& argv)
{
    Result result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    bool exited = false;
    int status = 0;
    for (int rounds = 0; rounds < 3000; ++rounds) {
        fd_set rd, wr;
        if (connection_waitForEvents_r(&list_, 10, &rd, &wr) >= 0)
            connection_handleEvents_r(&list_, &rd, &wr);
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            result.out.append(buf, static_cast<size_t>(n));
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        if (exited && n == 0)
            break;
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void replyWith(http_reply_t* rp, int status, const std::string& text, const char* type)
{
    http_replyStatusCodeSet(rp, static_cast<http_statusCode_t>(status), nullptr);
    http_replyHeaderValueSet(rp, "Content-Type", "%s", type);
    http_replyHeaderValueSet(rp, "Content-Length", "%zu", text.size());
    http_replySend(rp);
    if (FILE* body = http_replyBody(rp)) {
        fwrite(text.data(), 1, text.size(), body);
        fclose(body);
    }
    http_replyDone(rp);
}

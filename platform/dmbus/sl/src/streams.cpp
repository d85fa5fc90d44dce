// The peers' stdio streams over their input buffer and output queue, the
// protocol's byte access, and sending.
#include "internal.h"

#include <sys/socket.h>

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

bool usable(const peer_info_t* p)
{
    if (!p || p->type == peer_type_deleted)
        return sl::invalid_param();
    return true;
}

bool socket_peer(const peer_info_t* p)
{
    if (p->role == sl::role::custom || p->role == sl::role::listen) {
        dmbus_error = dmbus_error_invalid_state;
        return false;
    }
    return true;
}

peer_info_t* peer_of(void* cookie)
{
    return static_cast<sl::stream_cookie*>(cookie)->p;
}

// Never blocks and never gives a sticky end of file: an empty buffer on a
// live peer is EAGAIN.
ssize_t in_read(void* cookie, char* buf, size_t size)
{
    auto* p = peer_of(cookie);
    // Whatever the reader leaves in the stream's buffer must come back as
    // a read event, and the input cap may no longer hold: look again.
    sl::mark(p);
    p->in_gave = !p->in.empty();
    if (p->in_gave) {
        size_t n = std::min(size, p->in.size());
        memcpy(buf, p->in.front(), n);
        p->in.consume(n);
        sl::account(p);
        return static_cast<ssize_t>(n);
    }
    if (p->in_error) {
        errno = p->in_error;
        return -1;
    }
    if (p->eof || p->type != peer_type_connection) {
        p->eof_told = true;
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

ssize_t queue(peer_info_t* p, const char* buf, size_t size)
{
    if (p->type != peer_type_connection) {
        errno = EPIPE;
        return -1;
    }
    try {
        p->out.append(buf, size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    sl::set_fresh(p, true);
    sl::mark(p);
    if (!sl::within_budget(p)) {
        errno = ENOBUFS;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// A cookie writer reports failure as 0 with errno set, never -1: stdio
// would count a negative result as written bytes.
ssize_t cookie_result(ssize_t n) { return n < 0 ? 0 : n; }

ssize_t out_write(void* cookie, const char* buf, size_t size)
{
    auto* p = peer_of(cookie);
    if (p->stream_type == peer_stream_direct_io && !p->connecting)
        return cookie_result(sl::write_direct(p, buf, size));
    return cookie_result(queue(p, buf, size));
}

ssize_t direct_write(void* cookie, const char* buf, size_t size)
{
    return cookie_result(sl::write_direct(peer_of(cookie), buf, size));
}

// The streams of freed peers are kept for the next peers of the thread: a
// connection then sets up no stream (fopencookie allocates and links each
// stream into stdio's list, fclose unlinks it by walking that list). A kept
// stream holds nothing: its buffered bytes and its flags went with its peer.
enum stream_kind { kind_in, kind_out, kind_direct, kinds };
// Per kind and thread: as many as one pass of the loop accepts.
constexpr size_t kept_max = 64;

struct kept_stream {
    FILE* f;
    std::unique_ptr<sl::stream_cookie> cookie;
    std::unique_ptr<char[]> buf;
};

// Streams closed during the thread's own end (statics that close their
// peers) are no longer kept.
thread_local bool pool_gone = false;

struct stream_pool {
    std::vector<kept_stream> kept[kinds];
    ~stream_pool()
    {
        pool_gone = true;
        for (auto& list : kept)
            for (kept_stream& k : list)
                fclose(k.f);
    }
};

thread_local stream_pool pool;

#if __has_include(<stdio_ext.h>)
constexpr bool can_keep = true;
#else
constexpr bool can_keep = false;
#endif

// `buf` NULL: unbuffered. Output streams stay unbuffered so that every
// write reaches the peer's queue, which the loop sends, whoever wrote it
// and whenever; the queue is their buffer.
FILE* open_stream(peer_info_t* p, stream_kind kind, const char* mode, cookie_io_functions_t fns,
                  std::unique_ptr<sl::stream_cookie>& cookie, std::unique_ptr<char[]>* buf, size_t size)
{
    std::vector<kept_stream>* list = pool_gone ? nullptr : &pool.kept[kind];
    if (list && !list->empty()) {
        std::vector<kept_stream>& kept = *list;
        kept_stream k = std::move(kept.back());
        kept.pop_back();
        k.cookie->p = p;
        cookie = std::move(k.cookie);
        if (buf)
            *buf = std::move(k.buf);
        return k.f;
    }
    std::unique_ptr<sl::stream_cookie> fresh(new (std::nothrow) sl::stream_cookie);
    std::unique_ptr<char[]> room(buf ? new (std::nothrow) char[size] : nullptr);
    if (!fresh || (buf && !room)) {
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    fresh->p = p;
    FILE* f = fopencookie(fresh.get(), mode, fns);
    if (!f) {
        dmbus_error = static_cast<dmbus_error_t>(errno ? errno : ENOMEM);
        return nullptr;
    }
    if (buf)
        setvbuf(f, room.get(), _IOFBF, size);
    else
        setvbuf(f, nullptr, _IONBF, 0);
    cookie = std::move(fresh);
    if (buf)
        *buf = std::move(room);
    return f;
}

void close_stream(stream_kind kind, FILE*& f, std::unique_ptr<sl::stream_cookie>& cookie,
                  std::unique_ptr<char[]>* buf)
{
    if (!f)
        return;
    if (can_keep && !pool_gone && cookie && pool.kept[kind].size() < kept_max) {
        std::vector<kept_stream>& kept = pool.kept[kind];
        try {
#if __has_include(<stdio_ext.h>)
            __fpurge(f);
#endif
            clearerr(f);
            cookie->p = nullptr;
            kept.push_back({f, std::move(cookie), buf ? std::move(*buf) : nullptr});
            f = nullptr;
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    fclose(f);
    f = nullptr;
    cookie.reset();
    if (buf)
        buf->reset();
}

#if defined(__GLIBC__) && !defined(__UCLIBC__)
constexpr bool held_exact = true;
// The get area is in the public FILE structure; while pushed-back bytes are
// read from the backup area, the rest of the main area waits behind them.
constexpr int in_backup_flag = 0x100;
size_t held(FILE* f)
{
    size_t n = static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr);
    if ((f->_flags & in_backup_flag) && f->_IO_save_base)
        n += static_cast<size_t>(f->_IO_save_end - f->_IO_save_base);
    return n;
}
#else
constexpr bool held_exact = false;
#endif

} // namespace

namespace sl {

size_t input_left(const peer_info_t* p)
{
    size_t n = p->in.size();
    if (!p->in_stream)
        return n;
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    return n + held(p->in_stream);
#else
    return n + (p->in_gave ? 1 : 0);
#endif
}

bool input_left_exact(const peer_info_t* p) { return held_exact || !p->in_stream || !p->in_gave; }

static int send_queue(peer_info_t* p)
{
    set_fresh(p, false);
    while (!p->out.empty()) {
        if (p->fd < 0 || p->connecting)
            return 0;
        ssize_t n = send(p->fd, p->out.front(), p->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p->out.consume(static_cast<size_t>(n));
            p->out_sent += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}

int flush(peer_info_t* p)
{
    int err = send_queue(p);
    account(p);
    return err;
}

ssize_t write_direct(peer_info_t* p, const char* buf, size_t size)
{
    if (p->type != peer_type_connection || p->fd < 0) {
        errno = EPIPE;
        return -1;
    }
    if (p->connecting) {
        errno = EAGAIN;
        return -1;
    }
    // Queued bytes go first, to keep the order.
    mark(p);
    if (int err = flush(p)) {
        errno = err;
        return -1;
    }
    if (!p->out.empty()) {
        errno = EAGAIN;
        return -1;
    }
    for (;;) {
        ssize_t n = send(p->fd, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // stdio reports a short write only through the error flag; say why.
        if (n >= 0 && static_cast<size_t>(n) < size)
            errno = EAGAIN;
        return n;
    }
}

void close_streams(peer_info_t* p)
{
    close_stream(kind_in, p->in_stream, p->in_cookie, &p->in_buf);
    close_stream(kind_out, p->out_stream, p->out_cookie, nullptr);
    close_stream(kind_direct, p->direct_stream, p->direct_cookie, nullptr);
}

} // namespace sl

extern "C" {

FILE* peer_inStream(peer_info_t* peer)
{
    if (!usable(peer) || !socket_peer(peer))
        return nullptr;
    if (!peer->in_stream)
        peer->in_stream = open_stream(peer, kind_in, "r", {in_read, nullptr, nullptr, nullptr}, peer->in_cookie,
                                      &peer->in_buf, sl::in_stream_buffer);
    return peer->in_stream;
}

FILE* peer_outStream(peer_info_t* peer, bool direct)
{
    if (!usable(peer) || !socket_peer(peer))
        return nullptr;
    FILE** slot = direct ? &peer->direct_stream : &peer->out_stream;
    if (!*slot)
        *slot = open_stream(peer, direct ? kind_direct : kind_out, "w",
                            {nullptr, direct ? direct_write : out_write, nullptr, nullptr},
                            direct ? peer->direct_cookie : peer->out_cookie, nullptr, 0);
    return *slot;
}

bool peer_setStreamType(peer_info_t* peer, int type)
{
    if (!usable(peer) || (type != peer_stream_buffered_io && type != peer_stream_direct_io))
        return sl::invalid_param();
    if (!socket_peer(peer))
        return false;
    if (type == peer_stream_direct_io && peer->stream_type != type && peer->type == peer_type_connection) {
        sl::mark(peer);
        if (int err = sl::flush(peer)) {
            dmbus_error = static_cast<dmbus_error_t>(err);
            return false;
        }
    }
    peer->stream_type = type;
    return true;
}

const void* peer_inputData(peer_info_t* peer, size_t* len)
{
    if (len)
        *len = 0;
    if (!peer || !len) {
        sl::invalid_param();
        return nullptr;
    }
    if (peer->in.empty())
        return nullptr;
    *len = peer->in.size();
    return peer->in.front();
}

bool peer_consumeInput(peer_info_t* peer, size_t count)
{
    if (!peer)
        return sl::invalid_param();
    peer->in.consume(count);
    peer->past_share = 0;
    sl::account(peer);
    // A raw peer's reading may go on now that its input is below the cap;
    // what a protocol peer wants does not depend on its input.
    if (peer->raw && sl::alive(peer))
        sl::mark(peer);
    return true;
}

bool peer_inputEnded(peer_info_t* peer)
{
    if (!peer)
        return sl::invalid_param();
    if (peer->eof)
        peer->eof_told = true;
    return peer->eof;
}

bool peer_write(peer_info_t* peer, const void* data, size_t len)
{
    if (!usable(peer) || (!data && len))
        return sl::invalid_param();
    if (!socket_peer(peer))
        return false;
    if (queue(peer, static_cast<const char*>(data), len) < 0) {
        dmbus_error = static_cast<dmbus_error_t>(errno);
        return false;
    }
    return true;
}

bool peer_pauseInput(peer_info_t* peer, bool paused)
{
    if (!usable(peer))
        return false;
    if (peer->in_paused == paused)
        return true;
    peer->in_paused = paused;
    // What waits in the buffer is handed over again on the next pass.
    if (paused && !peer->raw)
        peer->read_due = 0;
    else if (!paused && !peer->in.empty())
        peer->read_due = sl::next_pass();
    sl::mark(peer);
    return true;
}

bool peer_inputPaused(peer_info_t* peer)
{
    return peer && peer->in_paused;
}

bool peer_writeBlock(peer_info_t* peer, void* block, size_t capacity, size_t offset, size_t len)
{
    char* b = static_cast<char*>(block);
    if (!usable(peer) || !b || offset > capacity || len > capacity - offset) {
        sl::give_block(b, capacity);
        return sl::invalid_param();
    }
    if (!socket_peer(peer) || peer->type != peer_type_connection) {
        sl::give_block(b, capacity);
        if (peer->type != peer_type_connection)
            dmbus_error = static_cast<dmbus_error_t>(EPIPE);
        return false;
    }
    // A large message becomes the queue itself when nothing waits before
    // it; a small one is copied, as the queue's own buffer is kept.
    if (peer->out.empty() && len >= sl::block_keep_from / 4) {
        peer->out.adopt(b, capacity, offset, len);
        sl::set_fresh(peer, true);
        sl::mark(peer);
        if (!sl::within_budget(peer)) {
            dmbus_error = static_cast<dmbus_error_t>(ENOBUFS);
            return false;
        }
        return true;
    }
    ssize_t n = queue(peer, b + offset, len);
    sl::give_block(b, capacity);
    if (n < 0) {
        dmbus_error = static_cast<dmbus_error_t>(errno);
        return false;
    }
    return true;
}

void* peer_takeInput(peer_info_t* peer, size_t count, size_t* capacity, size_t* offset)
{
    if (!peer || !capacity || !offset) {
        sl::invalid_param();
        return nullptr;
    }
    sl::byte_queue& in = peer->in;
    if (count == 0 || count > in.size()) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    peer->past_share = 0;
    char* block = nullptr;
    // The buffer leaves whole only when it is about the message's size: a
    // block much larger (input that came in many reads) would be charged
    // whole wherever the message waits.
    if (count >= sl::block_keep_from && in.cap - count <= count / 4 + 4095) {
        // The buffer itself leaves; what follows the message stays.
        size_t rest = in.size() - count;
        size_t rest_cap = 0;
        char* rest_block = nullptr;
        if (rest) {
            rest_block = sl::take_block(rest, &rest_cap);
            if (!rest_block) {
                dmbus_error = dmbus_error_no_memory;
                return nullptr;
            }
            std::memcpy(rest_block, in.front() + count, rest);
        }
        size_t want = in.want > count ? in.want - count : 0;
        block = in.take(capacity, offset);
        if (rest_block) {
            in.adopt(rest_block, rest_cap, 0, rest);
            in.want = want;
        }
    } else {
        block = sl::take_block(count, capacity);
        if (!block) {
            dmbus_error = dmbus_error_no_memory;
            return nullptr;
        }
        std::memcpy(block, in.front(), count);
        *offset = 0;
        in.consume(count);
    }
    sl::account(peer);
    if (sl::alive(peer))
        sl::mark(peer);
    return block;
}

bool peer_reserveInput(peer_info_t* peer, size_t size)
{
    if (!usable(peer))
        return false;
    if (peer->type != peer_type_connection || size <= peer->in.want)
        return true;
    // Room the buffer budget could not hold is not made: the message then
    // grows as it comes, and the budget judges the bytes that came.
    connection_state_t* st = peer->con->state;
    if (st->read_within_share && !peer->raw && sl::past_share(peer, size))
        peer->past_share = size;
    if (st->budget && st->buffered - peer->held + size > st->budget)
        return true;
    // Nor room past its principal's share, where reads stop there.
    if (st->read_within_share && !peer->raw && size - std::min(size, peer->in.held()) > sl::share_room(peer))
        return true;
    try {
        peer->in.reserve(size);
    } catch (const std::bad_alloc&) {
        return true;   // it grows as it comes
    }
    if (!sl::within_budget(peer)) {
        dmbus_error = static_cast<dmbus_error_t>(ENOBUFS);
        return false;
    }
    return true;
}

size_t peer_outputPending(peer_info_t* peer)
{
    if (!peer) {
        sl::invalid_param();
        return 0;
    }
    return peer->out.size();
}

bool peer_notifyDrained(peer_info_t* peer, bool on)
{
    if (!peer || peer->type == peer_type_deleted)
        return sl::invalid_param();
    peer->drain_watch = on;
    return true;
}

uint64_t peer_outputSent(peer_info_t* peer)
{
    if (!peer) {
        sl::invalid_param();
        return 0;
    }
    return peer->out_sent;
}

} // extern "C"

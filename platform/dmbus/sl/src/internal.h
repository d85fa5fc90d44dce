// Private state of the socket layer; one thread, no locks.
#pragma once

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/sl/timer.h>
#include <dmbus/utils/error.h>

#include "ready_list.h"

#include <sys/types.h>

#include <csignal>

// Memory on a free list stays poisoned for AddressSanitizer until reused.
#if defined(__SANITIZE_ADDRESS__)
#define SL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SL_ASAN 1
#endif
#endif
#ifdef SL_ASAN
#include <sanitizer/asan_interface.h>
#define SL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SL_POISON(p, n) ((void)(p), (void)(n))
#define SL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sl {

enum class role : uint8_t { listen, accepted, client, custom };

constexpr size_t read_chunk = 64 * 1024;
// An output queue that went empty keeps a block up to this size: an idle
// peer that once took a large answer holds no large block for it.
constexpr size_t out_keep = 4 * 1024;

// Bytes consumed from the front, in one heap block (see blocks.cpp). Memory
// is given back once drained so that idle peers stay small; large blocks go
// to the kept blocks, so that the next large message does not grow the heap
// again.
struct byte_queue {
    char* buf = nullptr;
    size_t cap = 0;
    size_t off = 0;
    size_t end = 0;
    // Input: the message under way that peer_reserveInput made room for
    // (bytes from the front); held bytes count it whole.
    size_t want = 0;
    // A drained buffer up to this size stays for the next bytes.
    size_t keep = read_chunk;

    byte_queue() = default;
    byte_queue(const byte_queue&) = delete;
    byte_queue& operator=(const byte_queue&) = delete;
    ~byte_queue() { release(); }

    size_t size() const { return end - off; }
    size_t held() const { return want > size() ? want : size(); }
    bool empty() const { return off == end; }
    const char* front() const { return buf + off; }
    // At least n writable bytes after the end; throws std::bad_alloc.
    char* room(size_t n) { return cap - end >= n ? buf + end : make_room(n); }
    void grew(size_t n) { end += n; }
    void append(const void* p, size_t n)
    {
        if (!n)
            return;
        std::memcpy(room(n), p, n);
        end += n;
    }
    void consume(size_t n)
    {
        n = n < size() ? n : size();
        off += n;
        want = want > n ? want - n : 0;
        if (off == end) {
            off = end = 0;
            if (cap > keep)
                release();
        } else if (off >= read_chunk && off * 2 >= end) {
            compact();
        }
    }
    // Room for `total` bytes from the front.
    void reserve(size_t total);
    // An empty queue takes the block over as its buffer.
    void adopt(char* block, size_t capacity, size_t offset, size_t len);
    // Hands the buffer out (the queue is then empty and without one).
    char* take(size_t* capacity, size_t* offset);
    void release();

private:
    char* make_room(size_t n);
    // What it holds, moved to a block of at least size bytes.
    void move_to(size_t size);
    void compact();
};

// Input a raw peer may hold unread before the loop stops reading it.
constexpr size_t raw_input_cap = 256 * 1024;
// The stdio buffer of an input stream: enough for a protocol's head lines,
// small enough for many idle keep-alive peers.
constexpr size_t in_stream_buffer = 512;

// Custom peers may watch one descriptor twice (a read and a write watch);
// the kernel takes one registration per descriptor, which they share.
struct fd_share {
    int fd = -1;
    uint32_t registered = 0;
    std::vector<peer_info_t*> peers;
};

inline bool invalid_param()
{
    dmbus_error = dmbus_error_invalid_parameter;
    return false;
}

// What a peer's stdio stream knows of it: a stream outlives its peer, kept
// for the next one (streams.cpp).
struct stream_cookie {
    peer_info_t* p = nullptr;
};

// The socket file a listener made, removed as it closes while it is ours.
struct socket_file {
    std::string path;
    ino_t ino = 0;
};

// Who a peer's bytes are charged to, besides the peer itself (budget.cpp).
// Every peer has one: those never given one share the connection's "none".
struct principal {
    peer_principal_t id{};
    size_t held = 0;               // what its peers hold, in the connection's total
    size_t peers = 0;              // connection peers charged to it, not yet destroyed
    // Of held, what other principals' peers keep for it (peer_holdBytesFor),
    // and the peers that keep some.
    size_t behalf = 0;
    size_t keepers = 0;
    ring_list holders;             // its peers with held != 0, and some that went back to 0
    ring node;                     // in the connection's list of principals

    principal() = default;
    principal(const principal&) = delete;
    principal& operator=(const principal&) = delete;
};

struct principal_key {
    uint64_t key;
    uint32_t kind;
    uint32_t flags;
    bool operator==(const principal_key&) const = default;
};
struct principal_hash {
    size_t operator()(const principal_key& k) const
    {
        uint64_t h = k.key * 0x9E3779B97F4A7C15ull ^ (uint64_t(k.kind) << 8 | k.flags);
        return static_cast<size_t>(h ^ h >> 32);
    }
};

// Peers closed past the budget, said one line per principal an interval
// and the rest counted. A record outlives its principal, so that one that
// opens peers again after each closing gets no fresh line; the records are
// bounded, and principals past them share one (budget.cpp).
struct budget_warnings {
    struct record {
        int64_t since_ms = 0;      // the last line said in full
        size_t more = 0;           // closings counted since
    };
    std::unordered_map<principal_key, record, principal_hash> records;
    record others;
    dmbus_timer_t* timer = nullptr;  // says the counts as their intervals end
    bool armed = false;

    budget_warnings() = default;
    budget_warnings(const budget_warnings&) = delete;
    budget_warnings& operator=(const budget_warnings&) = delete;
    ~budget_warnings();            // says what is counted
};

// Output bytes a peer queues on behalf of other principals: each run ends
// at an offset of the peer's output stream (out_sent), in queue order (a
// run charged just before its write ends past what is queued yet).
struct out_charges {
    struct run {
        principal* pr;
        uint64_t end;
        size_t bytes;
    };
    std::deque<run> runs;
    size_t bytes = 0;  // of all runs, not counted in the peer's own held
};

// A peer's list links. peer_info_t holds C++ members that make it no
// standard-layout type, where offsetof is not defined; its links base is
// one, so a peer is found from a link through it.
struct peer_links {
    connection_t entry{};          // in con->connections while a connection peer
    llist_iterator_t node{};       // in the state's list of live peers
    ring ready;                    // on the ready list (or a pass's share of it)
    ring holding;                  // on its principal's list of peers holding bytes
};

} // namespace sl

struct _peer_info_t : sl::peer_links {
    size_t held = 0;               // bytes of in and out counted in the connection's total
    size_t extra = 0;              // held for it by the protocol (peer_holdBytes)
    size_t past_share = 0;         // a message under way larger than its principal's share
    // Held by the protocol on behalf of other principals (peer_holdBytesFor),
    // counted to them; NULL while it keeps none.
    std::unique_ptr<std::vector<std::pair<sl::principal*, size_t>>> kept_for;
    // Of its output, the bytes queued on behalf of other principals
    // (peer_holdOutputFor), counted to them until they leave; NULL while none.
    std::unique_ptr<sl::out_charges> out_for;
    uint64_t out_sent = 0;         // bytes that left the output queue
    connection_info_t* con = nullptr;
    sl::principal* principal = nullptr;  // never null once made
    int fd = -1;
    int type = peer_type_unknown;
    int in_error = 0;
    int stream_type = peer_stream_buffered_io;
    uint32_t registered = 0;       // events the kernel watches for it (0: not registered)
    short revents = 0;
    sl::role role = sl::role::accepted;
    // Flags together, so that an idle peer's record stays small.
    bool drain_watch = false;      // the protocol's drained hook runs for it
    bool local = false;            // AF_UNIX
    bool raw = false;
    bool connecting = false;       // non-blocking connect in progress
    bool eof = false;              // far side closed or failed: read no more
    bool hangup = false;           // hang-up seen while not reading
    bool out_fresh = false;        // queued output not yet tried
    bool poll_always = false;      // a descriptor epoll refuses: always ready, as poll says
    bool accept_paused = false;    // out of descriptors: the listener is not watched for now
    bool in_gave = false;          // the last read of the input stream returned bytes
    bool eof_told = false;         // a reader was told of the end (stream or peer_inputEnded)
    bool in_paused = false;        // the protocol holds its input back (peer_pauseInput)
    bool share_full = false;       // not read: its principal is at its share (st->share_waiting)
    sl::fd_share* share = nullptr; // registration shared with peers of the same descriptor
    // Pass numbers from which an event is due (0: none).
    uint64_t read_due = 0;
    uint64_t write_done_due = 0;
    uint64_t connected_due = 0;
    uint64_t close_due = 0;
    peer_event_handler_t handlers[7] = {};
    void* user = nullptr;
    void* proto = nullptr;
    std::vector<peer_event_handler_t> close_handlers;
    sl::byte_queue in;
    sl::byte_queue out;
    FILE* in_stream = nullptr;
    std::unique_ptr<char[]> in_buf;  // the input stream's stdio buffer
    FILE* out_stream = nullptr;
    FILE* direct_stream = nullptr;
    // Which peer each stream serves.
    std::unique_ptr<sl::stream_cookie> in_cookie, out_cookie, direct_cookie;
    dmbus_timer_t* accept_retry = nullptr;  // a paused listener looks again when it fires
    // A listening socket file to remove as it closes (listeners only).
    std::unique_ptr<sl::socket_file> ipc_file;
};

struct _connection_state_t {
    llist_t peers{};
    // Peers with work for the next pass (events, due events, fresh output)
    // or whose interest may have changed: the loop walks only these.
    sl::ring_list ready;
    uint64_t epoch = 1;            // bumped when a pass takes the list: older nodes are in a share
    int epfd = -1;
    size_t watched = 0;            // peers registered with epfd
    size_t fresh = 0;              // peers with output not yet tried
    // Input and output buffered across the connection's peers, and what
    // they may hold together (0: no limit).
    size_t buffered = 0;
    size_t budget = 0;
    // Who the peers' bytes are charged to: every principal with a peer,
    // and "none" (not listed), the one of peers never given another.
    sl::principal none;
    sl::ring_list principals;
    std::unordered_map<sl::principal_key, std::unique_ptr<sl::principal>, sl::principal_hash> principal_index;
    sl::budget_warnings warnings;
    // Running counts of the share rule: what the reserved principals hold,
    // and how many others hold anything. With read_within_share, a peer is
    // read only as far as its principal's share has room; those waiting
    // for room are looked at again before each wait.
    size_t reserved_held = 0;
    size_t holders = 0;
    bool read_within_share = false;
    size_t share_spare = 0;        // reads stop this short of the share
    std::vector<peer_info_t*> share_waiting;
    uint64_t signal_gen = 0;       // signal pipe registered with epfd
    std::vector<peer_info_t*> zombies;
    connection_protocol_t ops{};
    bool has_ops = false;
    void* ctx = nullptr;
};

namespace sl {

// Loop bookkeeping (loop.cpp).
extern uint64_t pass;          // number of the current or last pass
extern int pass_depth;
extern bool pending;           // connection_markPending
extern bool after_signal;      // a signal event ran in the last pass
inline uint64_t next_pass() { return pass + 1; }
inline bool due(uint64_t stamp, uint64_t p) { return stamp && stamp <= p; }

// Peers (peer.cpp).
peer_info_t* peer_new(connection_info_t* con, int fd, sl::role r, int type);
inline bool alive(const peer_info_t* p) { return p->type != peer_type_deleted; }
void destroy(peer_info_t* p);
void close_socket(peer_info_t* p);
void free_graveyard(connection_info_t* only);
// Destroyed peers wait here for the end of a pass, so that a pointer the
// program or the loop still holds stays safe until then.
extern std::vector<peer_info_t*> graveyard;
void free_peer(peer_info_t* p);
// Bytes the next read of a protocol peer may take (budget.cpp): what its
// input has room reserved for, and its principal's room in its share;
// none leaves it on the connection's list of peers waiting for room.
size_t read_allowance(peer_info_t* p);
// Whether a message of `size` is larger than its principal's whole share:
// waiting for room would never end it, so it is read as it comes and the
// budget judges it (peer->past_share, until input is taken).
bool past_share(const peer_info_t* p, size_t size);
// Its principal's room in its share for reads (no bound: SIZE_MAX).
size_t share_room(const peer_info_t* p);
// Before a wait: peers whose principal has room again are read again.
void share_recheck(connection_state_t* st);
// Whether the loop reads the socket now.
inline bool reading(peer_info_t* p)
{
    if (p->type != peer_type_connection || p->connecting || p->eof)
        return false;
    if (p->raw)
        return p->handlers[peer_event_read] && p->in.size() < raw_input_cap;
    if (!p->con->state->has_ops || p->in_paused)
        return false;
    return !p->con->state->read_within_share || read_allowance(p) != 0;
}

// The ready list and the kernel's interest set (interest.cpp).
inline peer_info_t* peer_of_ready(ring* n)
{
    return static_cast<peer_info_t*>(
        reinterpret_cast<peer_links*>(reinterpret_cast<char*>(n) - offsetof(peer_links, ready)));
}
// Puts the peer on its connection's ready list (once). A peer on a pass's
// share stays there: the pass looks at it again after dispatching it.
inline void mark(peer_info_t* p)
{
    if (!p->ready.linked() && p->type != peer_type_deleted) {
        connection_state_t* st = p->con->state;
        st->ready.push_back(&p->ready);
        p->ready.epoch = st->epoch;
    }
}
// Moves it to the ready list even from a running pass's share (a wait
// inside a handler reported new events for it).
void mark_event(peer_info_t* p);
// Something the next pass will do without any descriptor becoming ready.
inline bool has_due_work(const peer_info_t* p)
{
    if (p->close_due || p->out_fresh)
        return true;
    if (p->connecting)
        return false;
    return p->read_due || p->write_done_due || p->connected_due;
}
// Output queued and not yet tried; counted per connection so that a pass
// without any skips the send walk.
inline void set_fresh(peer_info_t* p, bool fresh)
{
    if (p->out_fresh == fresh)
        return;
    p->out_fresh = fresh;
    if (fresh)
        p->con->state->fresh++;
    else
        p->con->state->fresh--;
}
// Brings the kernel's registration in line with what the peer wants now.
void apply_interest(peer_info_t* p);
void unregister(peer_info_t* p);
// Registers the signal pipe; before each wait.
void watch_signals(connection_state_t* st);
// Applies interest of every peer on the ready list and drops those without
// work; true when one has work (the wait must not block).
bool settle(connection_state_t* st);
// settle's share for one peer: true when it has work for the next pass.
bool settle_peer(peer_info_t* p);
void mark_all(connection_state_t* st);
// Sends output queued outside a pass from the wait; a failure is left to
// the next pass, which ends the peer.
void send_early(peer_info_t* p);

// One peer's share of a pass (dispatch.cpp): its events and due events;
// then, after the pass hooks, the output written in the pass.
void dispatch(peer_info_t* p, uint64_t now);
void send_fresh(peer_info_t* p);
// A client usually writes as soon as it is connected: what an accepted raw
// peer with a read handler already holds is read and handed over at once,
// without a wait and a registration first (a connection that ends within
// its first exchange then needs neither).
void read_first(peer_info_t* p);

// Sockets (sockets.cpp).
void accept_peers(peer_info_t* listener);
// A descriptor of ours was closed: listeners paused for want of one try
// again.
void descriptor_freed();
// The listener is destroyed: it stops waiting for a descriptor.
void forget_listener(peer_info_t* listener);

// Bytes of the blocks kept now (blocks.cpp).
extern size_t kept_total;
inline size_t kept_bytes() { return kept_total; }

// The buffer budget (budget.cpp). What a peer holds: its input, the
// memory its output queue takes while anything waits in it (the block often
// larger than what waits; an empty one keeps at most out_keep), and what the
// protocol keeps for it; nothing once it is closed or deleted.
inline size_t memory_of(const peer_info_t* p)
{
    if (p->type != peer_type_connection)
        return 0;
    size_t out = p->out.empty() ? 0 : p->out.cap;
    if (p->out_for && out) {
        // The block's room past what waits goes with the bytes in it: the
        // peer keeps the part of its own bytes.
        size_t size = p->out.size();
        size_t others = std::min(p->out_for->bytes, size);
        out = size_t(uint64_t(out) * (size - others) / size);
    }
    return p->in.held() + out + p->extra;
}
// Output charges whose bytes left (all of them once the peer is closed)
// go back from their principals.
void settle_output(peer_info_t* p);
void account_changed(peer_info_t* p, size_t now);
// A connection peer is made (charged to "none") or destroyed (leaves its
// principal, which goes once it has no peer).
inline bool charged(const peer_info_t* p) { return p->role == role::accepted || p->role == role::client; }
void attach_principal(peer_info_t* p);
void detach_principal(peer_info_t* p);
// Brings the connection's total in line with what the peer holds now. Most
// calls find it unchanged, and are done inline.
inline void account(peer_info_t* p)
{
    if (p->out_for)
        settle_output(p);
    size_t now = memory_of(p);
    if (now != p->held)
        account_changed(p, now);
}
bool over_budget(peer_info_t* p);
// After the peer's buffers grew: when the total is past the budget, the
// peers holding the most are closed until it is back within. False when
// p itself was closed.
inline bool within_budget(peer_info_t* p)
{
    account(p);
    const connection_state_t* st = p->con->state;
    if (!st->budget || st->buffered + kept_bytes() <= st->budget)
        return true;
    return !over_budget(p);
}

// Heap blocks (blocks.cpp). Blocks of at least block_keep_from bytes are
// kept for the next large message, up to a bound, and go back to the system
// (with the heap's free pages) once none was used for a while.
constexpr size_t block_keep_from = 64 * 1024;
char* take_block(size_t size, size_t* capacity);   // nullptr when out of memory
void give_block(char* block, size_t capacity);
// Milliseconds a wait may sleep before kept blocks are due to go (-1: none
// kept); blocks_idle() gives them back when due.
int blocks_due_ms();
void blocks_idle();
// Large blocks went back to the C library: its free pages are given back
// to the system once idle.
extern bool trim_due;
// Whether blocks_idle() may have anything to give back (every kept block
// is large, so kept bytes mean kept blocks).
inline bool blocks_waiting() { return kept_total != 0 || trim_due; }
void release_blocks();
// The kept blocks go back to the C library now and its free pages to the
// system once idle: past the budget a trim at every close would cost more
// than what it gives back while a flood goes on.
void drop_kept_blocks();
// Blocks of up to small_max bytes are made in power-of-two sizes from
// small_min up; at most small_keep of each size wait for reuse (given back
// with the kept blocks).
constexpr size_t small_min = 64;
constexpr size_t small_max = 4096;
constexpr size_t small_classes = 7;  // 64 .. 4096
constexpr size_t small_keep = 8;
static_assert((small_min << (small_classes - 1)) == small_max);
size_t small_class(size_t size);
// Small blocks waiting for reuse now.
size_t small_pooled();

// Streams and output (streams.cpp).
int flush(peer_info_t* p);     // 0 or an errno value
ssize_t write_direct(peer_info_t* p, const char* buf, size_t size);
void close_streams(peer_info_t* p);
// Input the read handler has not taken yet: in the buffer or held by the
// input stream's stdio buffer. Where the C library does not show what its
// buffer holds, a stream that last gave bytes counts as holding one.
size_t input_left(const peer_info_t* p);
bool input_left_exact(const peer_info_t* p);
inline bool input_waiting(const peer_info_t* p) { return input_left(p) != 0; }

// Timers (timer.cpp). Armed ones are in the heap, destroyed ones wait
// for the end of the pass in the dead list.
extern std::vector<dmbus_timer_t*> timer_heap;
extern std::vector<dmbus_timer_t*> dead_timer_list;
int64_t now_ns();
bool next_timer(int64_t* deadline);
void run_due_timers(uint64_t p);
inline void run_timers(uint64_t p)
{
    if (!timer_heap.empty())
        run_due_timers(p);
}
void free_dead_timers();
// Peers and timers destroyed during the pass that just ended.
inline void free_pass_leftovers()
{
    if (!graveyard.empty())
        free_graveyard(nullptr);
    if (!dead_timer_list.empty())
        free_dead_timers();
}
void destroy_all_timers();

// Signals (signals.cpp). The wait looks at them on every pass: what it
// reads is inline.
extern int signal_pipe[2];
extern uint64_t signal_pipe_generation;
extern volatile sig_atomic_t signal_any_noted;
inline int signal_fd() { return signal_pipe[0]; }
// Changes whenever the pipe is made anew.
inline uint64_t signal_generation() { return signal_pipe_generation; }
inline bool signal_pending() { return signal_any_noted != 0; }
void run_noted_signals();
inline void run_signals()
{
    if (signal_any_noted)
        run_noted_signals();
}
void reset_signals();

inline connection_info_t* con_of(llist_iterator_t* it) { return llist_item_data(it, connection_info_t, it); }
inline peer_info_t* peer_of_node(llist_iterator_t* it) { return static_cast<peer_info_t*>(llist_item_data(it, peer_links, node)); }

} // namespace sl

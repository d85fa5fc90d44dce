// The message buffer, its growth and the line formatter.
#include "message/message_internal.h"
#include "trace.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>

using namespace tvrhttp;

extern "C" {
// Limit on one received line, read through msg_lineMax on every line; http_msgHeadLimitsSet
// replaces it only with a nonzero value.
size_t msg_lineLimit = 8192;
size_t msg_headLimit = 65536;
}

namespace {

// Offsets of the pointers into the buffer, taken before it moves.
struct Offsets {
    // An offset of -1 stands for a null pointer, so apply restores null rather than pointing at
    // the start of the new buffer.
    ptrdiff_t start, end, current;
    explicit Offsets(const http_message_t* m)
        : start(m->_hdrStart ? m->_hdrStart - m->_buffer : -1),
          end(m->_hdrEnd ? m->_hdrEnd - m->_buffer : -1),
          current(m->_hdrCurrent ? m->_hdrCurrent - m->_buffer : -1)
    {
    }
    void apply(http_message_t* m, char* fresh) const
    {
        m->_hdrStart = start < 0 ? nullptr : fresh + start;
        m->_hdrEnd = end < 0 ? nullptr : fresh + end;
        m->_hdrCurrent = current < 0 ? nullptr : fresh + current;
    }
};
}  // namespace

extern "C" {

// Adds size bytes, at least 256, to the current size, so 1024 bytes grown by 0 become 1280. The
// offsets of the three header pointers are taken before realloc and rebuilt on its result, because
// a moved block leaves the old pointers with nothing to subtract from. Returns -1 with ENOMEM when
// the new size would pass INT_MAX / 2.
TVRHTTP_API int msg_grow(http_message_t* msg, size_t size)
{
    if (!msg)
        return -1;
    HT_INFO(zone::message, "growing message buffer");
    // Callers pass 0 when they only need room, and the minimum still adds space.
    if (size < 256)
        size = 256;
    // _bufSize is an int: the buffer never gets near its limit.
    if (size > static_cast<size_t>(INT_MAX / 2) || msg->_bufSize > INT_MAX / 2 - static_cast<int>(size)) {
        errno = ENOMEM;
        HT_ERROR(zone::message, "unable to reallocate buffer: %m");
        return -1;
    }
    size_t newSize = static_cast<size_t>(msg->_bufSize) + size;
    Offsets offsets(msg);
    auto* fresh = static_cast<char*>(realloc(msg->_buffer, newSize));
    // A failed realloc leaves the old block, and the pointers into it, as they were.
    if (!fresh) {
        HT_ERROR(zone::message, "unable to reallocate buffer: %m");
        return -1;
    }
    // The walk cursor moves with the records too, so that a walk survives
    // a header stored in between.
    offsets.apply(msg, fresh);
    msg->_buffer = fresh;
    msg->_bufSize = static_cast<int>(newSize);
    return 0;
}

// Goes through the grow hook of the message's kind, so the owner's pointers move with the buffer.
// Fails when the type is neither request nor reply, or when no grow hook is registered for it.
int msg_growAndKeep(http_message_t* msg, size_t size)
{
    const msg_typeHooks* hooks = msg_typeHooksOf(msg);
    if (!hooks || !hooks->grow || hooks->grow(msg, size) != 0) {
        HT_ERROR(zone::message, "unable to grow message buffer");
        return -1;
    }
    return 0;
}

int msg_lineSetV(http_message_t* msg, const char* format, va_list list)
{
    // An unallocated buffer (size 0, write position 0) also lands here and gets its first 256
    // bytes.
    if (msg->_writePos >= msg->_bufSize && msg_growAndKeep(msg, 0) != 0) {
        HT_ERROR(zone::message, "unable to initialize message buffer");
        return -1;
    }
    msg->_linePos = msg->_writePos;
    auto room = static_cast<size_t>(msg->_bufSize - msg->_writePos);
    // The first vsnprintf uses up list, and a retry needs its own copy.
    va_list again;
    va_copy(again, list);
    int n = vsnprintf(msg->_buffer + msg->_writePos, room, format, list);
    if (n < 0) {
        va_end(again);
        HT_ERROR(zone::message, "unable to set line: %m");
        return -1;
    }
    // vsnprintf returns the full length even when it truncates. With room 10 and n 15, the buffer
    // grows by 16, so room becomes at least 16 and the second pass fits.
    if (static_cast<size_t>(n) >= room) {
        if (msg_growAndKeep(msg, static_cast<size_t>(n) + 1) != 0) {
            va_end(again);
            HT_ERROR(zone::message, "unable to grow buffer");
            return -1;
        }
        room = static_cast<size_t>(msg->_bufSize - msg->_writePos);
        n = vsnprintf(msg->_buffer + msg->_writePos, room, format, again);
        if (n < 0 || static_cast<size_t>(n) >= room) {
            va_end(again);
            HT_ERROR(zone::message, "unable to set line: %m");
            return -1;
        }
    }
    va_end(again);
    // Skips past the terminating NUL, so the next line starts after it and the read position
    // follows.
    msg->_writePos += n + 1;
    msg->_bufPos = msg->_writePos;
    return 0;
}

// A zero argument keeps the limit it stands for.
TVRHTTP_API void http_msgHeadLimitsSet(size_t lineMax, size_t headMax)
{
    if (lineMax)
        msg_lineLimit = lineMax;
    if (headMax)
        msg_headLimit = headMax;
}

}  // extern "C"

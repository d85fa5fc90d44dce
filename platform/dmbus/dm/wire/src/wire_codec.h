// The bus wire codec: MessagePack written straight into the frame buffer
// (the same bytes msgpack-c's packer gives: the smallest form of every
// number and length), read back with a bounded reader of our own
// (msgpack-c's unpacker allocates by the counts a frame declares, before
// it has seen the elements).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <dmbus/dm/frame.h>

#include "free_list.h"
#include <dmbus/utils/variant.h>

namespace dmbus::wire {

// The reader's one-byte paths stay inline inside the large body walks.
#define DMBUS_WIRE_INLINE [[gnu::always_inline]] inline

// Nesting allowed in one body (arrays inside arrays).
constexpr int kMaxNesting = 64;

// Whether the text of len bytes at s holds a NUL byte. A short text is
// tested a word at a time where the buffer, ending at end, goes on past it
// (names and small values are short).
[[gnu::always_inline]] inline bool textHasNul(const uint8_t* s, size_t len, const uint8_t* end)
{
    if (len <= 8 && size_t(end - s) >= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        // The bytes past the text count as non-zero.
        uint64_t past = len == 8 ? 0 : (std::endian::native == std::endian::little ? ~uint64_t(0) << (8 * len)
                                                                                    : ~uint64_t(0) >> (8 * len));
        w |= past;
        return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
    }
    return std::memchr(s, 0, len) != nullptr;
}

struct Header {
    uint8_t version = DMBUS_WIRE_VERSION;
    uint8_t type = 0;
    uint16_t flags = 0;
    uint32_t id = 0;
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t pid = 0;
};

// Every frame goes through these once or twice: inline.
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// length: the frame's bytes after the first 4
inline void putHeader(uint8_t* p, uint32_t length, const Header& h)
{
    put32(p, length);
    p[4] = h.version;
    p[5] = h.type;
    p[6] = uint8_t(h.flags >> 8);
    p[7] = uint8_t(h.flags);
    put32(p + 8, h.id);
    put32(p + 12, h.uid);
    put32(p + 16, h.pid);
}

// size >= the header's
inline void putHeader(char* frame, size_t size, const Header& h)
{
    putHeader(reinterpret_cast<uint8_t*>(frame), uint32_t(size - 4), h);
}

inline Header getHeader(const uint8_t* p)
{
    Header h;
    h.version = p[4];
    h.type = p[5];
    h.flags = uint16_t((p[6] << 8) | p[7]);
    h.id = get32(p + 8);
    h.uid = get32(p + 12);
    h.pid = get32(p + 16);
    return h;
}

// A frame's bytes in a heap block of the loop's (connection_takeBlock), so
// that a large frame reuses the memory of the last one and is handed to the
// output queue without a copy.
class FrameBuffer {
public:
    FrameBuffer() = default;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    FrameBuffer(FrameBuffer&& o) noexcept { swap(o); }
    FrameBuffer& operator=(FrameBuffer&& o) noexcept
    {
        FrameBuffer gone(std::move(o));
        swap(gone);
        return *this;
    }
    ~FrameBuffer();

    void push_back(char c)
    {
        if (len_ == cap_)
            grow(1);
        p_[len_++] = c;
    }
    void append(const char* d, size_t n)
    {
        if (cap_ - len_ < n)
            grow(n);
        if (n)
            std::memcpy(p_ + len_, d, n);
        len_ += n;
    }
    // Room for n bytes more at once.
    void reserve(size_t n)
    {
        if (cap_ - len_ < n)
            grow(n);
    }
    // Drops what was written after the first n bytes.
    void truncate(size_t n)
    {
        if (n < len_)
            len_ = n;
    }
    char* data() { return p_; }
    const char* data() const { return p_; }
    size_t size() const { return len_; }
    std::string_view view() const { return {p_, len_}; }
    // The block leaves (NULL when empty); give it back with
    // connection_giveBlock or hand it to peer_writeBlock.
    char* take(size_t* capacity);

private:
    void grow(size_t n);
    void swap(FrameBuffer& o) noexcept
    {
        std::swap(p_, o.p_);
        std::swap(len_, o.len_);
        std::swap(cap_, o.cap_);
    }
    char* p_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// Packs into a frame buffer; the header is written by finish(). One on the
// heap (an open reply message) comes from a free list.
class Writer : public Pooled<Writer> {
public:
    Writer();
    explicit Writer(const Header& h);
    // The one-byte forms, the usual case, are written inline.
    void arr(uint32_t n) { n < 16 ? byte(0x90 | n) : arrLong(n); }
    void u(uint64_t v) { v < 0x80 ? byte(uint32_t(v)) : uLong(v); }
    void i(int64_t v) { v >= -32 && v < 0x80 ? byte(uint32_t(v)) : iLong(v); }
    void b(bool v) { byte(v ? 0xc3 : 0xc2); }
    void d(double v);
    void nil() { byte(0xc0); }
    void s(std::string_view v)
    {
        if (v.size() < 32)
            byte(0xa0 | uint32_t(v.size()));
        else
            sized(0xd9, v.size());
        buf_.append(v.data(), v.size());
    }
    void s(const char* v) { s(std::string_view(v ? v : "")); }
    void bin(const void* data, size_t len);
    // Variants; references are written as their target.
    void variant(const variant_t* v, int depth = 0);
    // Completes the header (length, type, ...); the frame stays the
    // writer's (valid until it changes).
    std::string_view finish(const Header& h);
    std::string_view buffer() const { return buf_.view(); }
    // Completes the header and hands the frame's block out.
    FrameBuffer take(const Header& h);
    size_t size() const { return buf_.size(); }
    // Drops what was written after the first n bytes.
    void truncate(size_t n) { buf_.truncate(n); }
    bool overflow() const { return buf_.size() > DMBUS_WIRE_MAX_FRAME; }

private:
    void byte(uint32_t c) { buf_.push_back(char(uint8_t(c))); }
    // A lead byte and the low n bytes of v, big endian.
    void put(uint8_t lead, uint64_t v, int n);
    void arrLong(uint32_t n);
    void uLong(uint64_t v);
    void iLong(int64_t v);
    // A text's or bytes' length: lead8 for 8 bits, the next two leads for
    // 16 and 32 bits.
    void sized(uint8_t lead8, size_t len);
    FrameBuffer buf_;
};

// Reads one body. Every read checks the bytes that are there; a failure
// sets ok() false for good and every later read fails too (it leaves no
// bytes to read, so that the one-byte paths need no second test).
class Reader {
public:
    Reader(const uint8_t* p, size_t len) : p_(p), end_(p + len) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return p_ == end_; }
    // Where the next read starts, and where the body ends.
    const uint8_t* at() const { return p_; }
    const uint8_t* end() const { return end_; }
    // Goes on from p, which a reader of the bytes from at() found good (at
    // most end()).
    void resumeAt(const uint8_t* p) { p_ = p; }
    bool fail()
    {
        ok_ = false;
        p_ = end_;
        return false;
    }

    // The one-byte forms, the usual case, are read inline.

    // A container header; n is at most the bytes left (each element takes
    // one byte at least), so nothing is ever sized by an unchecked count.
    DMBUS_WIRE_INLINE bool arr(uint32_t& n)
    {
        if (p_ != end_ && (*p_ & 0xF0) == 0x90) {
            n = *p_++ & 0x0F;
            return n <= size_t(end_ - p_) ? true : fail();
        }
        return arrLong(n);
    }
    DMBUS_WIRE_INLINE bool arrExactly(uint32_t n)
    {
        uint32_t m;
        if (!arr(m))
            return false;
        return m == n ? true : fail();
    }
    DMBUS_WIRE_INLINE bool u64(uint64_t& v)
    {
        if (p_ != end_ && *p_ <= 0x7f) {
            v = *p_++;
            return true;
        }
        return u64Long(v);
    }
    DMBUS_WIRE_INLINE bool u32(uint32_t& v)
    {
        if (p_ != end_ && *p_ <= 0x7f) {
            v = *p_++;
            return true;
        }
        return u32Long(v);
    }
    bool i64(int64_t& v);
    bool boolean(bool& v);
    bool dbl(double& v);
    // True when the next object is nil (consumed).
    DMBUS_WIRE_INLINE bool isNil()
    {
        if (p_ != end_ && *p_ == 0xc0) {
            p_++;
            return true;
        }
        return false;
    }
    DMBUS_WIRE_INLINE bool str(std::string_view& v)
    {
        if (p_ != end_ && (*p_ & 0xE0) == 0xA0) {
            size_t len = *p_++ & 0x1F;
            if (size_t(end_ - p_) < len)
                return fail();
            v = std::string_view(reinterpret_cast<const char*>(p_), len);
            p_ += len;
            return noNul(v);
        }
        return strLong(v);
    }
    bool str(std::string& v);
    bool bin(std::string_view& v);
    bool skip(int depth = 0);
    // A variant into out (initialized by the caller; NULL: checked, not
    // built); nesting is bounded.
    bool variant(variant_t* out, int depth = 0);
    // As variant(NULL): the usual small forms (a short text, a small
    // number, a bool) checked inline, the others as variant does.
    DMBUS_WIRE_INLINE bool checkVariant()
    {
        if (end_ - p_ >= 3 && p_[0] == 0x92) {
            const uint8_t* v = p_ + 2;
            uint8_t c = *v;
            switch (p_[1]) {
            case variant_type_string:
                if ((c & 0xE0) == 0xA0) {
                    size_t len = c & 0x1F;
                    if (size_t(end_ - v - 1) >= len && !hasNul(v + 1, len)) {
                        p_ = v + 1 + len;
                        return true;
                    }
                }
                break;
            case variant_type_int8:
            case variant_type_int16:
            case variant_type_int32:
            case variant_type_int64:
                if (c <= 0x7f || c >= 0xe0) {  // a fixint fits every width
                    p_ = v + 1;
                    return true;
                }
                break;
            case variant_type_uint8:
            case variant_type_uint16:
            case variant_type_uint32:
            case variant_type_uint64:
                if (c <= 0x7f) {
                    p_ = v + 1;
                    return true;
                }
                break;
            case variant_type_bool:
                if (c == 0xc2 || c == 0xc3) {
                    p_ = v + 1;
                    return true;
                }
                break;
            default:
                break;
            }
        }
        return variant(nullptr);
    }

    // Containers opened and not yet closed count against the nesting bound.
    bool enter() { return ++nest_ <= kMaxNesting ? true : fail(); }
    void leave() { --nest_; }

private:
    bool arrLong(uint32_t& n);
    bool u64Long(uint64_t& v);
    bool u32Long(uint32_t& v);
    bool strLong(std::string_view& v);
    // Texts end up as C strings: an embedded NUL would cut them silently.
    DMBUS_WIRE_INLINE bool noNul(std::string_view v)
    {
        return hasNul(reinterpret_cast<const uint8_t*>(v.data()), v.size()) ? fail() : true;
    }
    // A short text is tested a word at a time where the body goes on past
    // it (names and small values are short).
    DMBUS_WIRE_INLINE bool hasNul(const uint8_t* s, size_t len) const { return textHasNul(s, len, end_); }
    bool need(size_t n) { return size_t(end_ - p_) >= n ? true : fail(); }
    uint64_t be(int n);
    bool strHeader(uint32_t& len, bool binary);
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
    int nest_ = 0;
};

}  // namespace dmbus::wire

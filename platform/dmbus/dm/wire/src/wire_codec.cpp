/*
 * Builds and reads the bodies of frames in a MessagePack-style encoding. A Writer starts with
 * zeroed room for the frame header, appends encoded values into a FrameBuffer whose storage comes
 * from the loop's blocks, and writes the real header once the length is known: finish only views
 * the bytes, while take hands the buffer on. A Reader walks a body with bounds checks (need), and
 * a failure stays set in ok_, so later reads also fail. Variants travel as [type, value], or
 * [unknown] for what cannot be sent. Both sides bound nesting by kMaxNesting.
 */
#include "wire_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <dmbus/sl/protocol.h>

#include <dmbus/utils/error.h>

namespace dmbus::wire {

// ---- writer -----------------------------------------------------------------

// ---- frame buffer -------------------------------------------------------------

FrameBuffer::~FrameBuffer()
{
    connection_giveBlock(p_, cap_);
}

// Growth goes to at least 256 bytes, or twice the old capacity, or the length needed, whichever is
// largest: with 300 bytes held in a 256-byte block and 10 more wanted, 512 is asked for. The old
// bytes are copied over before the old block is given back. On failure bad_alloc is thrown and the
// buffer is unchanged.
void FrameBuffer::grow(size_t n)
{
    // Room for a usual small message at once, then doubling.
    size_t want = std::max({len_ + n, cap_ * 2, size_t(256)});
    size_t cap = 0;
    char* p = static_cast<char*>(connection_takeBlock(want, &cap));
    if (!p)
        throw std::bad_alloc();
    if (len_)
        std::memcpy(p, p_, len_);
    connection_giveBlock(p_, cap_);
    p_ = p;
    cap_ = cap;
}

// The caller now owns the block and its capacity; the buffer is left empty, so its destructor
// gives back nothing that was handed on.
char* FrameBuffer::take(size_t* capacity)
{
    char* p = p_;
    *capacity = cap_;
    p_ = nullptr;
    len_ = cap_ = 0;
    return p;
}

// ---- writer -----------------------------------------------------------------

Writer::Writer()
{
    // Zeroed room for the header, which finish or take fills once the frame's full size is known.
    static const char zero[DMBUS_WIRE_HEADER_SIZE] = {};
    buf_.append(zero, sizeof zero);
}

Writer::Writer(const Header& h) : Writer()
{
    putHeader(buf_.data(), buf_.size(), h);
}

// Writes the lead byte, then n bytes big-endian, filling from the last byte toward the first:
// put(0xcd, 0x1234, 2) gives cd 12 34.
void Writer::put(uint8_t lead, uint64_t v, int n)
{
    char b[9];
    b[0] = char(lead);
    for (int k = n; k > 0; k--, v >>= 8)
        b[k] = char(uint8_t(v));
    buf_.append(b, size_t(n) + 1);
}

// Counts below 0x10000 take the two-byte form (0xdc); larger counts take the four-byte form
// (0xdd).
void Writer::arrLong(uint32_t n)
{
    if (n < 0x10000)
        put(0xdc, n, 2);
    else
        put(0xdd, n, 4);
}

// Picks the smallest width that holds v: 300 becomes cd 01 2c.
void Writer::uLong(uint64_t v)
{
    if (v < 0x100)
        put(0xcc, v, 1);
    else if (v < 0x10000)
        put(0xcd, v, 2);
    else if (v < 0x100000000ull)
        put(0xce, v, 4);
    else
        put(0xcf, v, 8);
}

// A negative value is cut to the smallest width whose range holds it, in two's complement: -200 is
// below INT8_MIN, so it becomes d1 ff 38.
void Writer::iLong(int64_t v)
{
    // Non-negative values take the unsigned forms.
    if (v >= 0)
        uLong(uint64_t(v));
    else if (v >= INT8_MIN)
        put(0xd0, uint64_t(v), 1);
    else if (v >= INT16_MIN)
        put(0xd1, uint64_t(v), 2);
    else if (v >= INT32_MIN)
        put(0xd2, uint64_t(v), 4);
    else
        put(0xd3, uint64_t(v), 8);
}

// Doubles always take the eight-byte form, their bits sent as they are, big-endian.
void Writer::d(double v)
{
    uint64_t raw;
    std::memcpy(&raw, &v, sizeof raw);
    put(0xcb, raw, 8);
}

// The 16-bit and 32-bit length tags directly follow the 8-bit one, so one lead covers all three
// forms (0xc4, 0xc5, 0xc6 for binary).
void Writer::sized(uint8_t lead8, size_t len)
{
    if (len < 0x100)
        put(lead8, len, 1);
    else if (len < 0x10000)
        put(uint8_t(lead8 + 1), len, 2);
    else
        put(uint8_t(lead8 + 2), len, 4);
}

void Writer::bin(const void* data, size_t len)
{
    sized(0xc4, len);
    // data is not read when len is 0, so an empty array may have a null pointer.
    if (len)
        buf_.append(static_cast<const char*>(data), len);
}

// The view lies in the writer's buffer and lasts only while the writer does and is not written to
// again.
std::string_view Writer::finish(const Header& h)
{
    putHeader(buf_.data(), buf_.size(), h);
    return buf_.view();
}

FrameBuffer Writer::take(const Header& h)
{
    putHeader(buf_.data(), buf_.size(), h);
    return std::move(buf_);
}

// Reference chains are followed for at most kMaxNesting steps. A value at nesting depth
// kMaxNesting / 2 or deeper is written as unknown, so the writer never puts out a depth that
// Reader::variant, which refuses anything deeper than that, would reject.
void Writer::variant(const variant_t* v, int depth)
{
    // References are followed (a chain is bounded like any nesting).
    while (v && v->type == variant_type_reference && depth < kMaxNesting) {
        v = v->data.ref;
        depth++;
    }
    // A chain still ending on a reference after the loop, like a null value, goes as [unknown].
    if (!v || depth >= kMaxNesting / 2 || v->type == variant_type_reference) {
        arr(1);
        u(variant_type_unknown);
        return;
    }
    switch (v->type) {
    case variant_type_string:
        arr(2);
        u(v->type);
        // A null text is sent as nil, which the reader turns into a string variant with no text.
        if (v->data.str)
            s(v->data.str);
        else
            nil();
        return;
    case variant_type_int8: arr(2); u(v->type); i(v->data.i8); return;
    case variant_type_int16: arr(2); u(v->type); i(v->data.i16); return;
    case variant_type_int32: arr(2); u(v->type); i(v->data.i32); return;
    case variant_type_int64: arr(2); u(v->type); i(v->data.i64); return;
    case variant_type_uint8: arr(2); u(v->type); u(v->data.ui8); return;
    case variant_type_uint16: arr(2); u(v->type); u(v->data.ui16); return;
    case variant_type_uint32: arr(2); u(v->type); u(v->data.ui32); return;
    case variant_type_uint64: arr(2); u(v->type); u(v->data.ui64); return;
    case variant_type_bool: arr(2); u(v->type); b(v->data.b); return;
    case variant_type_double: arr(2); u(v->type); d(v->data.d); return;
    case variant_type_date_time: arr(2); u(v->type); i(v->data.dt); return;
    case variant_type_file_descriptor:
        // A descriptor number means nothing in another process.
        arr(2);
        u(v->type);
        i(-1);
        return;
    case variant_type_byte_array:
        arr(2);
        u(v->type);
        // A null byte pointer is written as an empty byte string.
        bin(v->data.bytes.data, v->data.bytes.data ? v->data.bytes.size : 0);
        return;
    case variant_type_array:
    case variant_type_array_reference: {
        arr(2);
        // References to arrays and maps go as plain arrays and maps, so the reader builds its own.
        u(variant_type_array);
        const variant_list_t* list = v->data.list;
        arr(list ? uint32_t(llist_size(list)) : 0);
        if (list)
            for (auto* it = variant_list_first(list); it; it = variant_list_iterator_next(it))
                variant(&it->data, depth + 1);
        return;
    }
    case variant_type_map:
    case variant_type_map_reference: {
        arr(2);
        u(variant_type_map);
        const variant_map_t* map = v->data.map;
        arr(map ? uint32_t(llist_size(map)) : 0);
        if (map)
            for (auto* it = variant_map_first(map); it; it = variant_map_iterator_next(it)) {
                // Each entry is a two-element array [key, value], as the reader requires
                // (arrExactly(2)); a null key is sent as "".
                arr(2);
                s(it->key ? it->key : "");
                variant(&it->data, depth + 1);
            }
        return;
    }
    default:
        arr(1);
        u(variant_type_unknown);
        return;
    }
}

// ---- reader -----------------------------------------------------------------

uint64_t Reader::be(int n)
{
    // Does no bounds check: every caller calls need(n) first.
    uint64_t v = 0;
    for (int k = 0; k < n; k++)
        v = (v << 8) | p_[k];
    p_ += n;
    return v;
}

// Takes the one-byte form (0x90 to 0x9f, count in the low four bits), then the 16-bit and 32-bit
// forms.
bool Reader::arrLong(uint32_t& n)
{
    if (!ok_ || !need(1))
        return false;
    uint8_t c = *p_;
    if ((c & 0xF0) == 0x90) {
        p_++;
        n = c & 0x0F;
    } else if (c == 0xdc) {
        p_++;
        if (!need(2))
            return false;
        n = uint32_t(be(2));
    } else if (c == 0xdd) {
        p_++;
        if (!need(4))
            return false;
        n = uint32_t(be(4));
    } else {
        return fail();
    }
    // Each element takes at least one byte, so a count larger than the bytes left cannot be
    // honest. With 10 bytes left, a count of 1000 fails here rather than driving a long loop.
    if (n > size_t(end_ - p_))
        return fail();
    return true;
}

// Takes positive fixints (0x00 to 0x7f) and the unsigned forms as they are. A signed form is
// sign-extended and accepted only when non-negative: d0 05 gives 5, but d0 fb (-5) fails.
bool Reader::u64Long(uint64_t& v)
{
    if (!ok_ || !need(1))
        return false;
    uint8_t c = *p_++;
    if (c <= 0x7f) {
        v = c;
        return true;
    }
    int n = c == 0xcc ? 1 : c == 0xcd ? 2 : c == 0xce ? 4 : c == 0xcf ? 8 : 0;
    if (n) {
        if (!need(n))
            return false;
        v = be(n);
        return true;
    }
    // msgpack-c packs non-negative signed values as unsigned; a signed
    // encoding of a non-negative value is accepted as well.
    n = c == 0xd0 ? 1 : c == 0xd1 ? 2 : c == 0xd2 ? 4 : c == 0xd3 ? 8 : 0;
    if (!n || !need(n))
        return fail();
    uint64_t raw = be(n);
    int shift = 64 - 8 * n;
    // The shift moves the top byte of the value into bit 63, so the arithmetic shift back extends
    // the sign: for n = 1 the shift is 56.
    int64_t s = int64_t(raw << shift) >> shift;
    if (s < 0)
        return fail();
    v = uint64_t(s);
    return true;
}

// Reads through the 64-bit path and refuses anything above 32 bits rather than cutting it.
bool Reader::u32Long(uint32_t& v)
{
    uint64_t w;
    if (!u64(w))
        return false;
    if (w > 0xFFFFFFFFu)
        return fail();
    v = uint32_t(w);
    return true;
}

// Negative fixints (0xe0 to 0xff) read as int8, so 0xff gives -1. Signed forms are sign-extended;
// anything else goes through the unsigned path and must fit below INT64_MAX.
bool Reader::i64(int64_t& v)
{
    if (!ok_ || !need(1))
        return false;
    uint8_t c = *p_;
    if (c >= 0xe0) {
        p_++;
        v = int8_t(c);
        return true;
    }
    int n = c == 0xd0 ? 1 : c == 0xd1 ? 2 : c == 0xd2 ? 4 : c == 0xd3 ? 8 : 0;
    if (n) {
        p_++;
        if (!need(n))
            return false;
        uint64_t raw = be(n);
        int shift = 64 - 8 * n;
        v = int64_t(raw << shift) >> shift;
        return true;
    }
    uint64_t w;
    if (!u64(w))
        return false;
    if (w > uint64_t(INT64_MAX))
        return fail();
    v = int64_t(w);
    return true;
}

// 0xc2 is false and 0xc3 is true. On a wrong tag the byte is not consumed.
bool Reader::boolean(bool& v)
{
    if (!ok_ || !need(1))
        return false;
    uint8_t c = *p_;
    if (c != 0xc2 && c != 0xc3)
        return fail();
    p_++;
    v = c == 0xc3;
    return true;
}

// Takes both float widths; a four-byte float (0xca) is widened to double.
bool Reader::dbl(double& v)
{
    if (!ok_ || !need(1))
        return false;
    uint8_t c = *p_;
    if (c == 0xcb) {
        p_++;
        if (!need(8))
            return false;
        uint64_t raw = be(8);
        std::memcpy(&v, &raw, sizeof v);
        return true;
    }
    if (c == 0xca) {
        p_++;
        if (!need(4))
            return false;
        uint32_t raw = uint32_t(be(4));
        float f;
        std::memcpy(&f, &raw, sizeof f);
        v = f;
        return true;
    }
    return fail();
}

// Binary takes only c4, c5 and c6. Text also takes the one-byte form a0 to bf, whose length is in
// its low five bits: a3 means three bytes. The final need(len) makes sure the payload is all
// there, and leaves p_ at its start.
bool Reader::strHeader(uint32_t& len, bool binary)
{
    if (!ok_ || !need(1))
        return false;
    uint8_t c = *p_++;
    int n = 0;
    if (!binary && (c & 0xE0) == 0xA0) {
        len = c & 0x1F;
    } else if (c == (binary ? 0xc4 : 0xd9)) {
        n = 1;
    } else if (c == (binary ? 0xc5 : 0xda)) {
        n = 2;
    } else if (c == (binary ? 0xc6 : 0xdb)) {
        n = 4;
    } else {
        return fail();
    }
    if (n) {
        if (!need(n))
            return false;
        len = uint32_t(be(n));
    }
    return need(len);
}

// A NUL inside the text is refused (noNul), because the text becomes a C string on the other side.
bool Reader::strLong(std::string_view& v)
{
    uint32_t len;
    if (!strHeader(len, false))
        return false;
    v = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return noNul(v);
}

bool Reader::str(std::string& v)
{
    std::string_view sv;
    if (!str(sv))
        return false;
    v.assign(sv);
    return true;
}

// No NUL check here: a byte string may hold any byte.
bool Reader::bin(std::string_view& v)
{
    uint32_t len;
    if (!strHeader(len, true))
        return false;
    v = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
}

// Walks past one value without building it, recursing into arrays up to kMaxNesting deep.
bool Reader::skip(int depth)
{
    if (!ok_ || !need(1))
        return false;
    if (depth > kMaxNesting)
        return fail();
    uint8_t c = *p_;
    // These are the single-byte values: positive and negative fixints, nil and the two booleans.
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
        p_++;
        return true;
    }
    if ((c & 0xF0) == 0x90 || c == 0xdc || c == 0xdd) {
        uint32_t n;
        if (!arr(n))
            return false;
        for (uint32_t k = 0; k < n; k++)
            if (!skip(depth + 1))
                return false;
        return true;
    }
    if ((c & 0xE0) == 0xA0 || c == 0xd9 || c == 0xda || c == 0xdb) {
        uint32_t len;
        if (!strHeader(len, false))
            return false;
        p_ += len;
        return true;
    }
    if (c == 0xc4 || c == 0xc5 || c == 0xc6) {
        std::string_view sv;
        return bin(sv);
    }
    if (c == 0xca || c == 0xcb) {
        double d;
        return dbl(d);
    }
    if (c >= 0xcc && c <= 0xcf) {
        uint64_t w;
        return u64(w);
    }
    if (c >= 0xd0 && c <= 0xd3) {
        int64_t w;
        return i64(w);
    }
    // Maps and extension types are never written.
    return fail();
}

// A unknown value must be a one-element array, and every other type a two-element array.
bool Reader::variant(variant_t* out, int depth)
{
    // out NULL: the variant is checked as it would be read, nothing is built.
    if (depth > kMaxNesting / 2)
        return fail();
    uint32_t n;
    if (!arr(n) || n < 1 || n > 2)
        return fail();
    uint32_t type;
    if (!u32(type))
        return false;
    if (type == variant_type_unknown) {
        if (n != 1)
            return fail();
        // A plain clear: the general type change would tie every reader of
        // the wire to the number and text conversions.
        if (out)
            variant_cleanup(out);
        return true;
    }
    if (n != 2)
        return fail();
    bool set = true;
    switch (type) {
    case variant_type_string: {
        // A nil text gives a string variant with no text, as the writer sends for a null string.
        if (isNil()) {
            if (out) {
                variant_cleanup(out);
                set = variant_initialize(out, variant_type_string);
            }
            break;
        }
        std::string_view sv;
        if (!str(sv))
            return false;
        if (out) {
            // The text has no NUL inside (str checked it): copied once,
            // into the room of the text out holds when that is enough.
            if (out->type == variant_type_string && out->data.str && std::strlen(out->data.str) >= sv.size()) {
                std::memcpy(out->data.str, sv.data(), sv.size());
                out->data.str[sv.size()] = '\0';
                break;
            }
            // The copy is made before out is cleared, so if the copy fails, out keeps its old
            // value.
            char* text = strndup(sv.data(), sv.size());
            if (!text) {
                dmbus_error = dmbus_error_no_memory;
                return fail();
            }
            variant_cleanup(out);
            out->type = variant_type_string;
            out->data.str = text;
        }
        break;
    }
    case variant_type_int8:
    case variant_type_int16:
    case variant_type_int32:
    case variant_type_int64: {
        int64_t w;
        if (!i64(w))
            return false;
        // The value must fit the width its type names: an int8 of 200 fails here rather than being
        // cut.
        if (type == variant_type_int8 && (w < INT8_MIN || w > INT8_MAX))
            return fail();
        if (type == variant_type_int16 && (w < INT16_MIN || w > INT16_MAX))
            return fail();
        if (type == variant_type_int32 && (w < INT32_MIN || w > INT32_MAX))
            return fail();
        if (out)
            set = type == variant_type_int8    ? variant_setInt8(out, int8_t(w))
                  : type == variant_type_int16 ? variant_setInt16(out, int16_t(w))
                  : type == variant_type_int32 ? variant_setInt32(out, int32_t(w))
                                               : variant_setInt64(out, w);
        break;
    }
    case variant_type_uint8:
    case variant_type_uint16:
    case variant_type_uint32:
    case variant_type_uint64: {
        uint64_t w;
        if (!u64(w))
            return false;
        if ((type == variant_type_uint8 && w > UINT8_MAX) || (type == variant_type_uint16 && w > UINT16_MAX) ||
            (type == variant_type_uint32 && w > UINT32_MAX))
            return fail();
        if (out)
            set = type == variant_type_uint8    ? variant_setUInt8(out, uint8_t(w))
                  : type == variant_type_uint16 ? variant_setUInt16(out, uint16_t(w))
                  : type == variant_type_uint32 ? variant_setUInt32(out, uint32_t(w))
                                                : variant_setUInt64(out, w);
        break;
    }
    case variant_type_bool: {
        bool b;
        if (!boolean(b))
            return false;
        if (out)
            set = variant_setBool(out, b);
        break;
    }
    case variant_type_double: {
        double d;
        if (!dbl(d))
            return false;
        if (out)
            set = variant_setDouble(out, d);
        break;
    }
    case variant_type_date_time: {
        int64_t w;
        if (!i64(w))
            return false;
        if (out) {
            variant_cleanup(out);
            set = variant_initialize(out, variant_type_date_time);
            out->data.dt = w;
        }
        break;
    }
    // The number is read and dropped; only the type arrives.
    case variant_type_file_descriptor: {
        int64_t w;
        if (!i64(w))
            return false;
        // Descriptors never cross the bus: the type arrives, no descriptor.
        if (out) {
            variant_cleanup(out);
            set = variant_initialize(out, variant_type_file_descriptor);
        }
        break;
    }
    case variant_type_byte_array: {
        std::string_view sv;
        if (!bin(sv))
            return false;
        if (out)
            set = variant_setByteArray(out, sv.data(), sv.size());
        break;
    }
    case variant_type_array: {
        uint32_t count;
        if (!arr(count) || !enter())
            return false;
        if (out) {
            variant_cleanup(out);
            if (!variant_initialize(out, variant_type_array))
                return fail();
        }
        for (uint32_t k = 0; k < count; k++) {
            variant_t* slot = nullptr;
            if (out) {
                // Each slot is appended to out's list first and then filled in place by the
                // recursive read.
                variant_list_iterator_t* item = variant_list_iterator_create(nullptr);
                if (!item)
                    return fail();
                variant_list_append(out->data.list, item);
                slot = &item->data;
            }
            if (!variant(slot, depth + 1))
                return false;
        }
        leave();
        return true;
    }
    case variant_type_map: {
        uint32_t count;
        if (!arr(count) || !enter())
            return false;
        if (out) {
            variant_cleanup(out);
            if (!variant_initialize(out, variant_type_map))
                return fail();
        }
        for (uint32_t k = 0; k < count; k++) {
            std::string_view key;
            // Each entry must be exactly [key, value], as the writer puts it.
            if (!arrExactly(2) || !str(key))
                return false;
            variant_t* slot = nullptr;
            if (out) {
                // The key is copied to a std::string because the view has no terminating NUL.
                variant_map_iterator_t* item = variant_map_iterator_create(std::string(key).c_str(), nullptr);
                if (!item)
                    return fail();
                variant_map_append(out->data.map, item);
                slot = &item->data;
            }
            if (!variant(slot, depth + 1))
                return false;
        }
        leave();
        return true;
    }
    default:
        // References never travel; anything else is unknown.
        return fail();
    }
    // set is false when a variant setter or initializer failed, and that fails the read.
    return set ? true : fail();
}

}  // namespace dmbus::wire

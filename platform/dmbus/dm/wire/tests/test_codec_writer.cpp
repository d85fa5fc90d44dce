// The writer's bytes against msgpack-c's packer, value by value, at the
// edges of every encoded form: peers and stored frames read what msgpack-c
// would have written.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <msgpack.h>

#include "wire_codec.h"

namespace wire = dmbus::wire;

namespace {

// msgpack-c's bytes for what `pack` writes.
template <typename F> std::string packed(F pack)
{
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    pack(&pk);
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

// The writer's body bytes (the frame header left out).
template <typename F> std::string written(F write)
{
    wire::Writer w;
    write(w);
    // The writer's buffer starts with a frame header of DMBUS_WIRE_HEADER_SIZE bytes that
    // msgpack-c never writes, so only the bytes after it are compared; they are copied into a
    // std::string so the result outlives the Writer.
    return std::string(w.buffer().substr(DMBUS_WIRE_HEADER_SIZE));
}

// Pairs on each side of every switch of unsigned form: positive fixint ends at 0x7f, uint8 at
// 0xff, uint16 at 0xffff, uint32 at 0xffffffff, and anything above takes uint64.
const uint64_t kUnsigned[] = {0,         1,          0x7f,        0x80,        0xff,       0x100,
                              0xffff,    0x10000,    0xffffffffu, 0x100000000, UINT64_MAX - 1, UINT64_MAX};
// Negative fixint reaches down to -32, int8 to -128, int16 to -32768, int32 to INT32_MIN;
// msgpack_pack_int64 writes non-negative values in the unsigned forms, so the positive entries
// check that the writer does the same.
const int64_t kSigned[] = {0,          1,          -1,         -31,          -32,         -33,       0x7f,
                           0x80,       0xff,       0x100,      0xffff,       0x10000,     -127,      -128,
                           -129,       -32767,     -32768,     -32769,       INT32_MIN + 1, INT32_MIN,
                           int64_t(INT32_MIN) - 1, 0xffffffff, 0x100000000, INT64_MAX, INT64_MIN + 1, INT64_MIN};
// A fixstr holds up to 31 bytes, str8 and bin8 up to 255, str16 and bin16 up to 65535; 65536 and
// 70000 need the 32-bit length forms.
const size_t kLengths[] = {0, 1, 15, 16, 31, 32, 255, 256, 65535, 65536, 70000};
// A fixarray counts up to 15 and array16 up to 65535; only the header is written, so counts up to
// UINT32_MAX need no elements behind them.
const uint32_t kCounts[] = {0, 1, 15, 16, 255, 65535, 65536, 0x7fffffff, UINT32_MAX};

TEST(CodecWriter, UnsignedLikeMsgpack)
{
    for (uint64_t v : kUnsigned)
        EXPECT_EQ(written([&](wire::Writer& w) { w.u(v); }),
                  packed([&](msgpack_packer* pk) { msgpack_pack_uint64(pk, v); }))
            << v;
}

TEST(CodecWriter, SignedLikeMsgpack)
{
    for (int64_t v : kSigned)
        EXPECT_EQ(written([&](wire::Writer& w) { w.i(v); }),
                  packed([&](msgpack_packer* pk) { msgpack_pack_int64(pk, v); }))
            << v;
}

TEST(CodecWriter, ArrayHeadersLikeMsgpack)
{
    for (uint32_t n : kCounts)
        EXPECT_EQ(written([&](wire::Writer& w) { w.arr(n); }),
                  packed([&](msgpack_packer* pk) { msgpack_pack_array(pk, n); }))
            << n;
}

TEST(CodecWriter, TextsAndBytesLikeMsgpack)
{
    for (size_t len : kLengths) {
        std::string text(len, 'x');
        // A distinct last byte makes a body that is shifted or cut short by one byte differ, which
        // a run of identical bytes would hide; length 0 has no last byte to change.
        if (len)
            text[len - 1] = 'y';
        EXPECT_EQ(written([&](wire::Writer& w) { w.s(text); }), packed([&](msgpack_packer* pk) {
                      msgpack_pack_str(pk, text.size());
                      msgpack_pack_str_body(pk, text.data(), text.size());
                  }))
            << len;
        // The same lengths through the bin family: bin has no fix form, so even length 0 takes the
        // bin8 header, unlike a string.
        EXPECT_EQ(written([&](wire::Writer& w) { w.bin(text.data(), text.size()); }), packed([&](msgpack_packer* pk) {
                      msgpack_pack_bin(pk, text.size());
                      msgpack_pack_bin_body(pk, text.data(), text.size());
                  }))
            << len;
    }
}

TEST(CodecWriter, ConstantsAndDoublesLikeMsgpack)
{
    EXPECT_EQ(written([](wire::Writer& w) { w.nil(); }), packed([](msgpack_packer* pk) { msgpack_pack_nil(pk); }));
    EXPECT_EQ(written([](wire::Writer& w) { w.b(true); }), packed([](msgpack_packer* pk) { msgpack_pack_true(pk); }));
    EXPECT_EQ(written([](wire::Writer& w) { w.b(false); }), packed([](msgpack_packer* pk) { msgpack_pack_false(pk); }));
    // msgpack_pack_double always writes the 8-byte float64 form, so these must come out
    // unshortened; -0.0 differs from 0.0 only in its sign bit and the NaN's payload bits are
    // compared as well.
    const double doubles[] = {0.0, -0.0, 1.5, -2.25e300, std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::infinity(), std::nan("")};
    for (double v : doubles)
        EXPECT_EQ(written([&](wire::Writer& w) { w.d(v); }),
                  packed([&](msgpack_packer* pk) { msgpack_pack_double(pk, v); }))
            << v;
}

// A run of mixed tokens: nothing the writer keeps between tokens shifts the
// bytes of the next one.
TEST(CodecWriter, MixedSequenceLikeMsgpack)
{
    std::string longText(300, 'z');
    EXPECT_EQ(written([&](wire::Writer& w) {
                  w.arr(20);
                  for (int64_t v : kSigned)
                      w.i(v);
                  // 300 bytes takes the str16 header, and 0x10000 below takes uint32, so a long
                  // form sits between short ones.
                  w.s(longText);
                  w.nil();
                  w.u(0x10000);
                  w.d(3.0);
                  w.s("abc");
              }),
              packed([&](msgpack_packer* pk) {
                  msgpack_pack_array(pk, 20);
                  for (int64_t v : kSigned)
                      msgpack_pack_int64(pk, v);
                  msgpack_pack_str(pk, longText.size());
                  msgpack_pack_str_body(pk, longText.data(), longText.size());
                  msgpack_pack_nil(pk);
                  msgpack_pack_uint64(pk, 0x10000);
                  msgpack_pack_double(pk, 3.0);
                  msgpack_pack_str(pk, 3);
                  msgpack_pack_str_body(pk, "abc", 3);
              }));
}

}  // namespace

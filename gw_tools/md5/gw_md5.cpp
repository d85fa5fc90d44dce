/*
 * Computes an MD5 digest incrementally. MD5Init sets the bit count and the four state words.
 * MD5Update collects input in ctx->in and passes each completed 64-byte block to transform; whole
 * blocks are taken straight from the caller's data. MD5Final pads, appends the 64-bit bit count
 * and writes the state little-endian into ctx->digest. The three functions share only the MD5_CTX
 * and must run in the order Init, any number of Updates, then Final. The position inside the
 * current block is never stored: it is derived from the low bits of the bit count.
 */
#include "gw_md5.h"

#include <cstddef>
#include <cstring>

static_assert(sizeof(UINT4) == 4);
// Pins the context layout to the byte, so it takes the same 104 bytes on every target.
static_assert(offsetof(MD5_CTX, i) == 0 && offsetof(MD5_CTX, buf) == 8 && offsetof(MD5_CTX, in) == 24 &&
              offsetof(MD5_CTX, digest) == 88 && sizeof(MD5_CTX) == 104);

namespace {

// MD5Final feeds only the first pad bytes of this to MD5Update, and pad is between 1 and 64, so
// the read never runs past the array.
const unsigned char PADDING[64] = {0x80};

// In transform n is always between 4 and 23, so neither shift reaches 32.
inline UINT4 rotl(UINT4 x, int n) { return (x << n) | (x >> (32 - n)); }
// F and G are selections written with XOR: F takes y where x is set and z elsewhere; G takes x
// where z is set and y elsewhere.
inline UINT4 F(UINT4 x, UINT4 y, UINT4 z) { return z ^ (x & (y ^ z)); }
inline UINT4 G(UINT4 x, UINT4 y, UINT4 z) { return y ^ (z & (x ^ y)); }
inline UINT4 H(UINT4 x, UINT4 y, UINT4 z) { return x ^ y ^ z; }
inline UINT4 I(UINT4 x, UINT4 y, UINT4 z) { return y ^ (x | ~z); }

inline UINT4 load_le(const unsigned char* p)
{
    // Builds the word least significant byte first, whatever the host byte order; the braces widen
    // each byte before it is shifted.
    return UINT4{p[0]} | UINT4{p[1]} << 8 | UINT4{p[2]} << 16 | UINT4{p[3]} << 24;
}

inline void store_le(unsigned char* p, UINT4 v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// One MD5 operation: a becomes b plus the rotated sum of a, f of the other three, the message word
// and the constant; the callers rotate the argument order so each variable is rewritten every
// fourth step.
#define STEP(f, a, b, c, d, x, s, ac) (a) = (b) + rotl((a) + f((b), (c), (d)) + (x) + (UINT4)(ac), (s))

void transform(UINT4 buf[4], const unsigned char block[64])
{
    UINT4 x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = load_le(block + 4 * k);
    UINT4 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The round result is added to the chaining state, not written over it.
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

#undef STEP

}  // namespace

void MD5Init(MD5_CTX* ctx)
{
    if (ctx == nullptr)
        return;
    // The count is in bits; for an empty message MD5Final finds idx 0 and pads 56 bytes.
    ctx->i[0] = ctx->i[1] = 0;
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
}

void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len)
{
    if (ctx == nullptr || data == nullptr || len == 0)
        return;
    // Bytes already waiting in ctx->in, the byte count mod 64: after 80 bytes i[0] is 640, 640 >>
    // 3 is 80 and 80 & 63 is 16.
    unsigned idx = (ctx->i[0] >> 3) & 0x3F;  // from the count before this update
    // The three bits that len << 3 drops go into the high word below: for len 0x20000001, bits is
    // 8 and i[1] gains 1.
    UINT4 bits = static_cast<UINT4>(len) << 3;
    ctx->i[0] += bits;
    // Unsigned wrap-around: a sum smaller than the addend means the low word overflowed, so one is
    // carried into the high word.
    if (ctx->i[0] < bits)
        ++ctx->i[1];
    ctx->i[1] += static_cast<UINT4>(len) >> 29;

    // With 16 bytes waiting and len 100, fill is 48, one block is transformed and the 52 bytes
    // left are copied to the start of ctx->in.
    if (idx) {
        unsigned fill = 64 - idx;
        // Too little to finish the block: it is only buffered and the state stays unchanged.
        if (len < fill) {
            std::memcpy(ctx->in + idx, data, len);
            return;
        }
        std::memcpy(ctx->in + idx, data, fill);
        transform(ctx->buf, ctx->in);
        data += fill;
        len -= fill;
    }
    for (; len >= 64; data += 64, len -= 64)
        transform(ctx->buf, data);
    std::memcpy(ctx->in, data, len);
}

void MD5Final(MD5_CTX* ctx)
{
    if (ctx == nullptr)
        return;
    unsigned char bits[8];
    // The length is taken before padding changes the count.
    store_le(bits, ctx->i[0]);
    store_le(bits + 4, ctx->i[1]);
    unsigned idx = (ctx->i[0] >> 3) & 0x3F;
    // Pads to 56 mod 64 so the 8 length bytes end a block: idx 16 gives pad 40, and idx 60 gives
    // pad 60, so the length closes a second block.
    unsigned pad = idx < 56 ? 56 - idx : 120 - idx;
    // Padding and length must not count themselves: keep the bit count.
    UINT4 keep[2] = {ctx->i[0], ctx->i[1]};
    MD5Update(ctx, PADDING, pad);
    MD5Update(ctx, bits, 8);
    // Restored so that i holds the message length, not message plus padding.
    ctx->i[0] = keep[0];
    ctx->i[1] = keep[1];
    for (int k = 0; k < 4; ++k)
        store_le(ctx->digest + 4 * k, ctx->buf[k]);
}

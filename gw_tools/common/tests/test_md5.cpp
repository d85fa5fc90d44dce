// MD5 against RFC 1321, md5sum and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gw_md5.h"
#include "gw_test/fw_env.h"

namespace {

// Turns a 16-byte digest into 32 lowercase hex digits. Each snprintf call writes two digits and a
// terminator, and the last call leaves the terminator at out[32].
std::string hex(const unsigned char* d)
{
    char out[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string md5(const std::vector<unsigned char>& data)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data.data(), static_cast<unsigned>(data.size()));
    MD5Final(&ctx);
    return hex(ctx.digest);
}

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each byte keeps only the low 8 bits of a generator output, so a fixed seed gives the same data
// on every run.
std::vector<unsigned char> random_bytes(size_t n, std::mt19937& rng)
{
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

// Reference MD5 through OpenSSL's EVP interface. The digest length it reports is not used, since
// MD5 is always 16 bytes.
struct Openssl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Openssl() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    ~Openssl() { EVP_MD_CTX_free(ctx); }
    void update(const unsigned char* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string final()
    {
        unsigned char d[16];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, d, &len);
        return hex(d);
    }
};

// These pin the MD5_CTX layout the tests rely on. i holds two 32-bit words of bit count, with the
// high word read directly below. buf holds 16 bytes of state, in holds a 64-byte block, and digest
// follows at 88.
static_assert(sizeof(UINT4) == 4);
static_assert(offsetof(MD5_CTX, i) == 0 && offsetof(MD5_CTX, buf) == 8 && offsetof(MD5_CTX, in) == 24 &&
              offsetof(MD5_CTX, digest) == 88);

TEST(Md5, Rfc1321Suite)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5(bytes(c.in)), c.out) << c.in;
}

TEST(Md5, MatchesMd5sumOnRandomData)
{
    char dir[] = "/tmp/gw_md5.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/data";
    std::mt19937 rng(1321);
    std::vector<size_t> lengths;
    // Every length up to 130 crosses each padding boundary of the first two blocks. Example: 55
    // bytes plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly, while 56
    // bytes need two.
    for (size_t n = 0; n <= 130; ++n)
        lengths.push_back(n);
    // 183 is 128 + 55, the largest length that pads into three blocks, so 183 to 193 cover the
    // third block's boundaries. The larger sizes add partial buffers and a long multi-block run.
    for (size_t n : {183u, 191u, 192u, 193u, 1000u, 4095u, 65536u, 1000003u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        auto data = random_bytes(n, rng);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        std::string out;
        ASSERT_EQ(gw::test::run({"md5sum", file}, &out), 0);
        // md5sum prints the digest as the first 32 characters of its line, before the file name.
        EXPECT_EQ(md5(data), out.substr(0, 32)) << "length " << n;
    }
    unlink(file.c_str());
    rmdir(dir);
}

// Any way of cutting the message into updates gives the same digest.
TEST(Md5, SplitsAndEmptyUpdates)
{
    std::mt19937 rng(56);
    for (size_t n = 0; n <= 200; ++n) {
        auto data = random_bytes(n, rng);
        Openssl ref;
        ref.update(data.data(), data.size());
        const std::string want = ref.final();
        MD5_CTX ctx;
        MD5Init(&ctx);
        size_t at = 0;
        while (at < n) {
            // A step can be 0, and the explicit null update is empty as well, so zero-length
            // updates are mixed in at every point of the buffer.
            size_t step = std::min<size_t>(n - at, rng() % 70);
            MD5Update(&ctx, data.data() + at, static_cast<unsigned>(step));
            MD5Update(&ctx, nullptr, 0);
            at += step;
        }
        MD5Final(&ctx);
        EXPECT_EQ(hex(ctx.digest), want) << "length " << n;
        MD5Init(&ctx);
        for (size_t i = 0; i < n; ++i)
            MD5Update(&ctx, &data[i], 1);
        MD5Final(&ctx);
        EXPECT_EQ(hex(ctx.digest), want) << "byte by byte, length " << n;
    }
}

// Past 512 MiB the low word of the bit count wraps into the high word.
TEST(Md5, BitCountCarriesIntoTheHighWord)
{
    std::mt19937 rng(7);
    auto chunk = random_bytes(1 << 20, rng);
    MD5_CTX ctx;
    MD5Init(&ctx);
    Openssl ref;
    // 513 MiB is 2^32 + 2^23 bits. The low word of the count therefore wraps once, and the extra
    // 77 bytes leave it at 2^23 + 616.
    for (int i = 0; i < 513; ++i) {
        MD5Update(&ctx, chunk.data(), static_cast<unsigned>(chunk.size()));
        ref.update(chunk.data(), chunk.size());
    }
    MD5Update(&ctx, chunk.data(), 77);
    ref.update(chunk.data(), 77);
    EXPECT_EQ(ctx.i[1], 1u);
    MD5Final(&ctx);
    EXPECT_EQ(hex(ctx.digest), ref.final());
}

}  // namespace

// The hash of names, keys and indexes in the model's indexes: SipHash
// under a key drawn at random once per process, so that nobody can choose
// names that fall together in our tables, nor learn from one process's
// tables anything that holds in another's. The tables use its 1-3 rounds
// (tableHash), as hash tables keyed this way commonly do: a name's look-up
// costs about half the 2-4 rounds' time, and without the key an attacker
// still cannot tell where names fall.
#ifndef DMBUS_DM_KEYED_HASH_H
#define DMBUS_DM_KEYED_HASH_H

#include <highwayhash/sip_hash.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dm {

using HashKey = highwayhash::HH_U64[2];

// Fills key with random bytes: from getrandom without waiting, else from
// /dev/urandom, which never blocks either.
void drawHashKey(HashKey& key);

// The process's key, drawn on first use.
inline const HashKey& processHashKey()
{
    struct Drawn {
        HashKey key{};
        Drawn() { drawHashKey(key); }
    };
    static const Drawn drawn;
    return drawn.key;
}

inline uint64_t keyedHash(const HashKey& key, std::string_view bytes)
{
    return highwayhash::SipHash(key, bytes.data(), bytes.size());
}

namespace sip13 {

inline uint64_t rotl(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v2 += v3;
    v1 = rotl(v1, 13);
    v3 = rotl(v3, 16);
    v1 ^= v0;
    v3 ^= v2;
    v0 = rotl(v0, 32);
    v2 += v1;
    v0 += v3;
    v1 = rotl(v1, 17);
    v3 = rotl(v3, 21);
    v1 ^= v2;
    v3 ^= v0;
    v2 = rotl(v2, 32);
}

inline uint64_t le64(const unsigned char* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

inline uint64_t le32(const unsigned char* p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
    return w;
}

// The last r (< 8) bytes of size bytes ending at end, as the low bytes of a
// word: read in at most two loads that stay inside the bytes.
inline uint64_t tail(const unsigned char* end, size_t r, size_t size)
{
    if (r == 0)
        return 0;
    if (size >= 8)
        return le64(end - 8) >> (8 * (8 - r));
    const unsigned char* p = end - r;
    if (r >= 4)
        return le32(p) | le32(end - 4) << (8 * (r - 4));
    return uint64_t(p[0]) | uint64_t(p[r / 2]) << (8 * (r / 2)) | uint64_t(p[r - 1]) << (8 * (r - 1));
}

} // namespace sip13

// SipHash-1-3 under the same key: what the tables hash with. Names are
// short: the rounds inline, the last bytes read without a copy (the same
// hash as highwayhash::SipHash13, which the tests hold it to).
inline uint64_t tableHash(const HashKey& key, std::string_view bytes)
{
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
    uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
    uint64_t v3 = 0x7465646279746573ull ^ key[1];
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    const unsigned char* end = p + size;
    for (const unsigned char* whole = p + (size & ~size_t(7)); p != whole; p += 8) {
        const uint64_t m = sip13::le64(p);
        v3 ^= m;
        sip13::round(v0, v1, v2, v3);
        v0 ^= m;
    }
    const uint64_t m = sip13::tail(end, size & 7, size) | uint64_t(size & 0xff) << 56;
    v3 ^= m;
    sip13::round(v0, v1, v2, v3);
    v0 ^= m;
    v2 ^= 0xff;
    sip13::round(v0, v1, v2, v3);
    sip13::round(v0, v1, v2, v3);
    sip13::round(v0, v1, v2, v3);
    return (v0 ^ v1) ^ (v2 ^ v3);
}

inline uint64_t tableHash(const HashKey& key, uint32_t index)
{
    // Little-endian bytes, as keyedHash takes them.
    const unsigned char bytes[4] = {static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8),
                                    static_cast<unsigned char>(index >> 16), static_cast<unsigned char>(index >> 24)};
    return tableHash(key, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

inline uint64_t keyedHash(const HashKey& key, uint32_t index)
{
    // Little-endian bytes, so that a given key hashes alike everywhere.
    const char bytes[4] = {static_cast<char>(index), static_cast<char>(index >> 8), static_cast<char>(index >> 16),
                           static_cast<char>(index >> 24)};
    return highwayhash::SipHash(key, bytes, sizeof bytes);
}

} // namespace dm

#endif

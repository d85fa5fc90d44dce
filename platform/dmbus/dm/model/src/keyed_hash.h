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

#include <cstdint>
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

// SipHash-1-3 under the same key: what the tables hash with.
inline uint64_t tableHash(const HashKey& key, std::string_view bytes)
{
    return highwayhash::SipHash13(key, bytes.data(), bytes.size());
}

inline uint64_t tableHash(const HashKey& key, uint32_t index)
{
    const char bytes[4] = {static_cast<char>(index), static_cast<char>(index >> 8), static_cast<char>(index >> 16),
                           static_cast<char>(index >> 24)};
    return highwayhash::SipHash13(key, bytes, sizeof bytes);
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

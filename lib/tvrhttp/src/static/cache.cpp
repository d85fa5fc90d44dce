// The server's cache of recent file look-ups.
#include "static/static_internal.h"
#include "trace.h"

#include <unistd.h>

#include <new>
#include <vector>

using namespace tvrhttp;

namespace {

// Remembers up to 32 recent file look-ups per server, each with its open descriptor, keyed by
// root, path and whether the gzip variant was wanted. A hit returns the stored file until it has
// been trusted for srv_fileTrustedFor, after which the caller looks again and puts the result back
// under the same key. Descriptors are wrapped in a counted share, so an entry evicted or forgotten
// mid-transfer stays open for that transfer. Entries idle past an age are swept by expire, and
// drop frees everything.
constexpr size_t capacity = 32;

// checked is when the look-up was stored and bounds trust in it; used is the last hit and decides
// eviction and expiry.
struct Entry {
    std::string key;
    srv_staticFile file;
    uint64_t checked = 0;
    uint64_t used = 0;
};

using Cache = std::vector<Entry>;

// The vector is made only when an entry is stored; if allocation fails, put returns null and the
// caller serves the file uncached.
Cache* cacheOf(http_server_t* srv, bool make)
{
    if (!srv->_files && make)
        srv->_files = new (std::nothrow) Cache;
    return static_cast<Cache*>(srv->_files);
}

// A transfer that holds the descriptor keeps it open until it ends.
void closeEntry(Entry& e)
{
    if (e.file.share)
        srv_fileShareRelease(e.file.share);
    else if (e.file.fd >= 0)
        close(e.file.fd);
    e.file.fd = -1;
    e.file.share = nullptr;
}

// For root "/www", path "/a" and gzip, the key is "/www", NUL, "/a", 'g': size 4 + 2 + 2 = 8.
bool keyIs(const std::string& key, std::string_view root, std::string_view path, bool gzip)
{
    size_t r = root.size();
    return key.size() == r + path.size() + 2 && key.back() == (gzip ? 'g' : '-') && key[r] == '\0' &&
           key.compare(0, r, root) == 0 && key.compare(r + 1, path.size(), path) == 0;
}

// A file that does not read whole now is left to the reads of each reply,
// which notice a file that shrank.
void keepWhole(srv_staticFile& file)
{
    // whole is cleared first, so every early return leaves the reply to read the file itself.
    file.whole = false;
    if (file.size <= 0 || static_cast<uint64_t>(file.size) > srv_fileKeptWhole)
        return;
    const size_t size = static_cast<size_t>(file.size);
    try {
        file.bytes.resize(size);
    } catch (...) {
        return;
    }
    file.whole = srv_readFile(file.fd, file.bytes.data(), size) == static_cast<ssize_t>(size);
    if (!file.whole)
        std::string().swap(file.bytes);
}

}  // namespace

// Any failure here is an allocation failure.
bool srv_fileCacheKey(std::string& key, std::string_view root, std::string_view path, bool gzip)
{
    try {
        key.assign(root).push_back('\0');
        key.append(path).push_back(gzip ? 'g' : '-');
    } catch (...) {
        return false;
    }
    return true;
}

srv_fileShare* srv_fileShareTake(srv_fileShare* share)
{
    ++share->holders;
    return share;
}

// The last holder closes the descriptor and frees the share.
void srv_fileShareRelease(srv_fileShare* share)
{
    if (--share->holders > 0)
        return;
    close(share->fd);
    delete share;
}

const srv_staticFile* srv_fileCacheFind(http_server_t* srv, std::string_view root, std::string_view path, bool gzip,
                                        uint64_t now)
{
    Cache* cache = cacheOf(srv, false);
    if (!cache)
        return nullptr;
    for (Entry& e : *cache) {
        if (!keyIs(e.key, root, path, gzip))
            continue;
        // A stale entry is not removed here; the caller's later put finds the same key and reuses
        // this slot.
        if (now - e.checked >= srv_fileTrustedFor)
            return nullptr;
        e.used = now;
        HT_INFO(zone::server, "serving %s as looked up lately", e.file.resolved.c_str());
        return &e.file;
    }
    return nullptr;
}

const srv_staticFile* srv_fileCachePut(http_server_t* srv, const std::string& key, srv_staticFile&& file,
                                       uint64_t now)
{
    Cache* cache = cacheOf(srv, true);
    if (!cache)
        return nullptr;
    try {
        Entry* slot = nullptr;
        for (Entry& e : *cache)
            if (e.key == key)
                slot = &e;
        // When full, the least recently used entry is replaced; on a tie the earliest one wins.
        if (!slot && cache->size() >= capacity) {
            slot = &cache->front();
            for (Entry& e : *cache)
                if (e.used < slot->used)
                    slot = &e;
        }
        if (!slot) {
            cache->emplace_back();
            slot = &cache->back();
        }
        closeEntry(*slot);
        slot->key = key;
        slot->file = std::move(file);
        // The caller's moved-from file no longer names the descriptor, so only the entry closes
        // it.
        file.fd = -1;
        // Without a share, transfers take copies of the descriptor.
        slot->file.share = new (std::nothrow) srv_fileShare{slot->file.fd, 1};
        slot->checked = slot->used = now;
        keepWhole(slot->file);
        // The pointer is into the vector and may be moved or overwritten by the next put, forget,
        // expire or drop.
        return &slot->file;
    } catch (...) {
        return nullptr;
    }
}

void srv_fileCacheForget(http_server_t* srv, std::string_view root, std::string_view path, bool gzip)
{
    Cache* cache = cacheOf(srv, false);
    if (!cache)
        return;
    for (size_t i = 0; i < cache->size(); ++i) {
        if (keyIs((*cache)[i].key, root, path, gzip)) {
            closeEntry((*cache)[i]);
            cache->erase(cache->begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

bool srv_fileCacheHolds(http_server_t* srv)
{
    Cache* cache = cacheOf(srv, false);
    return cache && !cache->empty();
}

void srv_fileCacheExpire(http_server_t* srv, uint64_t now, uint64_t maxAge)
{
    Cache* cache = cacheOf(srv, false);
    if (!cache)
        return;
    // Walking backwards keeps erase from skipping the entry after the removed one.
    for (size_t i = cache->size(); i-- > 0;) {
        // Age counts from the last hit, not from the look-up.
        if (now - (*cache)[i].used >= maxAge) {
            closeEntry((*cache)[i]);
            cache->erase(cache->begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void srv_fileCacheDrop(http_server_t* srv)
{
    Cache* cache = cacheOf(srv, false);
    if (!cache)
        return;
    for (Entry& e : *cache)
        closeEntry(e);
    delete cache;
    srv->_files = nullptr;
}

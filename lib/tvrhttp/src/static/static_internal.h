// The static files' internal interface.
#pragma once

#include <tvrhttp/server.h>

#include <dmbus/sl/peer.h>

#include <cstddef>
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>

// A descriptor the look-up cache lends to the transfers under way instead
// of a copy per transfer: the last holder closes it. Every holder reads at
// its own offset (sendfile, pread), never through the shared position.
struct srv_fileShare {
    int fd = -1;
    unsigned holders = 1;
};
srv_fileShare* srv_fileShareTake(srv_fileShare* share);
void srv_fileShareRelease(srv_fileShare* share);
// Lets go of the file a connection was sending: its own descriptor, or its
// hold on a shared one.
void srv_releaseFile(srv_peerContext_t* ctx);

// A file found for a request: open, regular, inside the root.
struct srv_staticFile {
    int fd = -1;
    srv_fileShare* share = nullptr; // set for the cache's entries, holding fd
    off_t size = 0;
    bool gzipped = false;       // the ".gz" variant
    const char* type = nullptr; // Content-Type, or none
    std::string resolved;
    // The whole file, read when the cache took it in, for a small one:
    // asked for again, it goes out without a read.
    std::string bytes;
    bool whole = false;
};

// Maps a request path under docRoot to a file: 0 with file set, or the
// status that answers the request (400, 403, 404, 414, 500).
int srv_lookupFile(const char* docRoot, const char* path, bool gzip, srv_staticFile& file);

// The server's cache of recent look-ups, so that a file asked for again and
// again is not looked up, resolved and opened each time. An entry is
// trusted for a second, then looked up again. The cache holds the files
// open while the server has connections, and a moment after the last one
// closed (for the next one); it is emptied when the server stops.
constexpr uint64_t srv_fileTrustedFor = 1000; // ms
constexpr uint64_t srv_fileIdleKeep = 100;    // ms unused, with no connection
// Files up to a page are kept whole in their entries (32 entries: 128 KiB
// at most). Kept bytes are as old as the rest of the entry, so a reply
// never mixes a new body with the old length and type.
constexpr size_t srv_fileKeptWhole = 4096;
// An entry is known by the root, the request's path and whether the gzip
// variant may be served; key receives the text it is filed under (false
// when memory ran out).
bool srv_fileCacheKey(std::string& key, std::string_view root, std::string_view path, bool gzip);
const srv_staticFile* srv_fileCacheFind(http_server_t* srv, std::string_view root, std::string_view path, bool gzip,
                                        uint64_t now);
// Takes file (and its descriptor); key as made by srv_fileCacheKey.
const srv_staticFile* srv_fileCachePut(http_server_t* srv, const std::string& key, srv_staticFile&& file,
                                       uint64_t now);
void srv_fileCacheForget(http_server_t* srv, std::string_view root, std::string_view path, bool gzip);
// Lets go of the entries unused for maxAge ms or more.
void srv_fileCacheExpire(http_server_t* srv, uint64_t now, uint64_t maxAge);
bool srv_fileCacheHolds(http_server_t* srv);
void srv_fileCacheDrop(http_server_t* srv);

// The file writer, on the connection's write events.
bool srv_handleWriteFile(peer_info_t* peer);
// Starts sending the file set in ctx once its head is written: what the
// socket takes at once goes now, the rest on the write events. A file sent
// whole finishes the reply. -1 when the transfer failed (the file is let go).
int srv_startFile(srv_peerContext_t* ctx, peer_info_t* peer);
// Sends size bytes of the regular file fd as the body of rp (whose status
// line and headers are set): Content-Length, the head, then the body. A
// small file goes out at once with its head, a large one on the write
// events. A reply without body (HEAD) or an empty file is finished at once.
// own: fd is the call's to close (else it stays the caller's); share: fd
// is shared, a transfer holds it instead of a copy; bytes: the file's
// size bytes, already read. 0, -1, or 1 when fd held fewer bytes than size
// (nothing was sent).
int srv_sendOpenFile(http_reply_t* rp, int fd, off_t size, bool own, srv_fileShare* share = nullptr,
                     const char* bytes = nullptr);
// Reads up to size bytes of fd from its start, past interrupted calls:
// the bytes read (fewer at the file's end), or -1.
ssize_t srv_readFile(int fd, char* buf, size_t size);
// The Content-Type of a resolved path by its extension, or NULL.
const char* srv_contentType(const char* path);

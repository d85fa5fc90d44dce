// The key device tokens are signed with. Named by the area's deviceKeyFile
// it outlives the process, so that a browser stays trusted across restarts;
// removing the file revokes every token. The file is trusted only when no
// one but this process's user could have read or written it: opened without
// following a link and without waiting on a FIFO, then judged by fstat
// (a regular file, this user's, no rights for group or others, exactly the
// key's size). A missing file is made whole under another name and linked
// into place, so that a crash never leaves half a key and two processes
// never make two.
#include "auth/auth_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tvrhttp;

namespace {

std::string say(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string say(const char* format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    return line;
}

bool sameFile(const auth::DeviceKey& k, const struct stat& st)
{
    return k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size && k.mtime.tv_sec == st.st_mtim.tv_sec &&
           k.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

bool writeAll(int fd, const unsigned char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Makes the key file at path (and its directory when missing); false with
// why in reason. A file another made meanwhile is kept.
bool make(const std::string& path, std::string& reason)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = say("cannot make its directory %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = say("cannot make a file in %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    unsigned char bytes[auth::deviceKeyBytes];
    bool made = utils_randomBytes(bytes, sizeof bytes) && writeAll(fd, bytes, sizeof bytes) && fsync(fd) == 0;
    int err = errno;
    explicit_bzero(bytes, sizeof bytes);
    if (close(fd) != 0 && made)
        made = false, err = errno;
    if (made && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        made = false, err = errno;
    unlink(temp.c_str());
    if (!made) {
        reason = say("cannot make it: %s", strerror(err));
        return false;
    }
    // The new name itself lasts a crash.
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    HT_NOTICE(zone::auth, "device token key %s made", path.c_str());
    return true;
}

// Reads the key of path into k; false with why in reason.
bool load(const std::string& path, auth::DeviceKey& k, std::string& reason)
{
    // O_NONBLOCK: a FIFO at the path must not hold the process.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (!make(path, reason))
            return false;
        fd = open(path.c_str(), flags);
    }
    if (fd < 0) {
        reason = errno == ELOOP ? std::string("it is a symbolic link") : say("cannot open it: %s", strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0)
        reason = say("cannot examine it: %s", strerror(errno));
    else if (!S_ISREG(st.st_mode))
        reason = "it is not a regular file";
    else if (st.st_uid != geteuid())
        reason = say("it belongs to uid %lu, not to uid %lu that this process runs as",
                     static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(geteuid()));
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        reason = say("others may read or write it (mode %04o; make it 0600, or remove it to make a new key)",
                     static_cast<unsigned>(st.st_mode & 07777));
    else if (st.st_size != static_cast<off_t>(auth::deviceKeyBytes))
        reason = say("it holds %lld bytes, not %zu", static_cast<long long>(st.st_size), auth::deviceKeyBytes);
    else
        ok = true;
    size_t got = 0;
    while (ok && got < sizeof k.bytes) {
        ssize_t n = read(fd, k.bytes + got, sizeof k.bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = n < 0 ? say("cannot read it: %s", strerror(errno)) : std::string("it ends early");
            ok = false;
        } else {
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    if (!ok) {
        explicit_bzero(k.bytes, sizeof k.bytes);
        return false;
    }
    k.path = path;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.size = st.st_size;
    k.mtime = st.st_mtim;
    return true;
}

struct ProcessKey {
    unsigned char bytes[auth::deviceKeyBytes];
    bool ready = false;
};

}  // namespace

namespace tvrhttp::auth {

DeviceKey::~DeviceKey()
{
    explicit_bzero(bytes, sizeof bytes);
}

const unsigned char* deviceKey(http_authCookie_t* auth, std::string* reason)
{
    if (!auth->deviceKeyFile) {
        static ProcessKey k;
        if (!k.ready)
            k.ready = utils_randomBytes(k.bytes, sizeof k.bytes);
        if (!k.ready && reason)
            *reason = "no random bytes for a key";
        return k.ready ? k.bytes : nullptr;
    }
    DeviceKey* k = areaDeviceKey(auth);
    if (!k) {
        if (reason)
            *reason = "no memory";
        return nullptr;
    }
    const std::string path = auth->deviceKeyFile;
    struct stat st;
    if (k->ready && k->path == path && lstat(path.c_str(), &st) == 0 && sameFile(*k, st))
        return k->bytes;
    bool had = k->ready;
    k->ready = false;
    std::string why;
    if (!load(path, *k, why)) {
        // The caller that asks why says it; found so while serving, it is
        // said once.
        if (!k->failed && !reason)
            HT_ERROR(zone::auth, "device token key %s: %s; no device token counts until it is mended", path.c_str(),
                     why.c_str());
        k->failed = true;
        if (reason)
            *reason = why;
        return nullptr;
    }
    if (had || k->failed)
        HT_NOTICE(zone::auth, "device token key %s read anew: tokens signed before count no more", path.c_str());
    k->failed = false;
    k->ready = true;
    return k->bytes;
}

}  // namespace tvrhttp::auth

extern "C" {

TVRHTTP_API int http_authCookieDeviceKeyLoad(http_authCookie_t* auth, char* reason, size_t size)
{
    std::string why = "no key file named";
    int err = EINVAL;
    try {
        if (auth && auth->deviceKeyFile) {
            if (auth::deviceKey(auth, &why))
                return 0;
            err = EACCES;
        }
    } catch (...) {
        why = "no memory";
        err = ENOMEM;
    }
    if (reason && size)
        snprintf(reason, size, "%s", why.c_str());
    errno = err;
    return -1;
}

}  // extern "C"

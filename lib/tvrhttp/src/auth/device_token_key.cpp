// The key device tokens are signed with. Named by the area's deviceKeyFile
// it outlives the process, so that a browser stays trusted across restarts;
// removing the file revokes every token. The file is trusted only when no
// one but this process's user could have read or written it: opened without
// following a link and without waiting on a FIFO, then judged by fstat
// (a regular file, this user's, no rights for group or others, exactly the
// key's size), at the start and again whenever what lstat says of it
// changes (a chmod or chown changes its ctime only). A missing file is made
// whole under another name and linked into place, so that a crash never
// leaves half a key and two processes never make two; its directory, and
// the one that holds it, are made when missing, as a daemon that owns them
// would (the state directory 0755, the key's own 0700), through
// directories that only root or this user may change.
#include "auth/auth_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Whether st is what the key was read from, its rights and owner
// included.
bool sameFile(const auth::DeviceKey& k, const struct stat& st)
{
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size && same(k.mtime, st.st_mtim) &&
           same(k.ctime, st.st_ctim) && k.mode == st.st_mode && k.uid == st.st_uid;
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

unsigned long uid()
{
    return static_cast<unsigned long>(geteuid());
}

// Whether the directory open at fd (named name) may hold the key or lead to
// it: root's or this user's, and written by none but its owner unless it is
// sticky (as /tmp: there a name another took is judged in turn).
bool trusted(int fd, const std::string& name, std::string& reason)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        reason = say("cannot examine its directory %s: %s", name.c_str(), strerror(errno));
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        reason = say("its directory %s belongs to uid %lu, neither root nor uid %lu that this process runs as",
                     name.c_str(), static_cast<unsigned long>(st.st_uid), uid());
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        reason = say("others may write its directory %s (mode %04o)", name.c_str(),
                     static_cast<unsigned>(st.st_mode & 07777));
    else
        return true;
    return false;
}

// The directory of the key open (O_PATH), walked from the root (or the
// working directory) one name at a time: a symbolic link is followed only
// when root or this user made it, each directory is judged before the next
// is looked up in it, and the last two (the state directory and the key's
// own) are made when missing. -1 with why in reason.
int keyDirectory(const std::string& dir, std::string& reason)
{
    std::vector<std::string> names;
    for (size_t at = 0; at <= dir.size();) {
        size_t end = std::min(dir.find('/', at), dir.size());
        std::string name = dir.substr(at, end - at);
        if (!name.empty() && name != ".")
            names.push_back(name);
        at = end + 1;
    }
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    std::string walked = dir[0] == '/' ? "/" : ".";
    int fd = open(walked.c_str(), flags);
    if (fd < 0) {
        reason = say("cannot open %s: %s", walked.c_str(), strerror(errno));
        return -1;
    }
    for (size_t i = 0; fd >= 0 && trusted(fd, walked, reason); ++i) {
        if (i == names.size())
            return fd;
        const char* name = names[i].c_str();
        walked = walked == "/" ? "/" + names[i] : walked == "." ? names[i] : walked + "/" + names[i];
        int next = openat(fd, name, flags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && i + 2 >= names.size()) {
            if (mkdirat(fd, name, i + 1 == names.size() ? 0700 : 0755) == 0 || errno == EEXIST)
                next = openat(fd, name, flags | O_NOFOLLOW);
            else
                reason = say("cannot make its directory %s: %s (make it for uid %lu)", walked.c_str(),
                             strerror(errno), uid());
        } else if (next < 0 && errno == ENOENT) {
            reason = say("cannot make its directory %s: %s is missing (only the key's directory and the one "
                         "that holds it are made)",
                         dir.c_str(), walked.c_str());
        } else if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            struct stat link;
            if (fstatat(fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
                reason = say("%s is not a directory", walked.c_str());
            else if (link.st_uid != 0 && link.st_uid != geteuid())
                reason = say("%s is a symbolic link of uid %lu", walked.c_str(),
                             static_cast<unsigned long>(link.st_uid));
            else
                next = openat(fd, name, flags);
        }
        if (next < 0 && reason.empty())
            reason = say("cannot open its directory %s: %s", walked.c_str(), strerror(errno));
        close(fd);
        fd = next;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

// Makes the key file at path (and its directories when missing); false
// with why in reason. A file another made meanwhile is kept.
bool make(const std::string& path, std::string& reason)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int d = keyDirectory(dir, reason);
    if (d < 0)
        return false;
    close(d);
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
    d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    HT_NOTICE(zone::auth, "device token key %s made", path.c_str());
    return true;
}

// Reads the key of path into bytes, and what fstat says of its file into
// st; false with why in reason.
bool load(const std::string& path, unsigned char (&bytes)[auth::deviceKeyBytes], struct stat& st,
          std::string& reason)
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
    while (ok && got < sizeof bytes) {
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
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
    return ok;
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
    // Past a failed check nothing is signed or checked with the key until
    // its file passes again.
    bool had = k->ready || k->failed;
    k->ready = false;
    std::string why;
    unsigned char bytes[deviceKeyBytes];
    bool loaded = load(path, bytes, st, why);
    bool same = loaded && had && k->path == path && memcmp(bytes, k->bytes, sizeof bytes) == 0;
    if (loaded) {
        memcpy(k->bytes, bytes, sizeof bytes);
        k->path = path;
        k->dev = st.st_dev;
        k->ino = st.st_ino;
        k->size = st.st_size;
        k->mtime = st.st_mtim;
        k->ctime = st.st_ctim;
        k->mode = st.st_mode;
        k->uid = st.st_uid;
    }
    explicit_bzero(bytes, sizeof bytes);
    if (!loaded) {
        // The caller that asks why says it; found so while serving, it is
        // said once until the file is mended.
        if (!k->failed && !reason)
            HT_WARNING(zone::auth, "device token key %s: %s; no device token counts until it is mended",
                       path.c_str(), why.c_str());
        k->failed = true;
        if (reason)
            *reason = why;
        return nullptr;
    }
    if (k->failed && same)
        HT_NOTICE(zone::auth, "device token key %s mended: tokens signed with it count again", path.c_str());
    else if (had && !same)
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

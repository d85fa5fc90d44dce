// Mapping a request path to a file under a document root.
#include "static/static_internal.h"
#include "trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tvrhttp;

namespace {

constexpr size_t pathMax = PATH_MAX; // with its terminating NUL

// The resolved document root, kept for the next request with the same
// root; a root that cannot be resolved is tried again each time.
const std::string* resolvedRoot(const char* docRoot)
{
    static std::string given, resolved;
    if (!given.empty() && given == docRoot)
        return &resolved;
    char buf[pathMax];
    if (!realpath(docRoot, buf))
        return nullptr;
    given = docRoot;
    resolved = buf;
    return &resolved;
}

bool inside(const char* file, const std::string& root)
{
    if (root == "/")
        return true;
    size_t n = root.size();
    return strncmp(file, root.c_str(), n) == 0 && (file[n] == '\0' || file[n] == '/');
}

// Formats a candidate; false when it does not fit (it is refused, never
// cut: a cut name could be another file).
bool candidate(char* out, const char* format, const char* a, const char* b)
{
    int n = snprintf(out, pathMax, format, a, b);
    return n >= 0 && static_cast<size_t>(n) < pathMax;
}

// One answer per failure to reach a file, whichever call met it: a file
// that is not there (or a name no file can have) is not found, one the
// server may not read is forbidden, anything else is the server's error.
// Said once, with the path and why.
int failed(const char* what, const char* path, int err)
{
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
        HT_NOTICE(zone::server, "unable to find file %s: %s", path, strerror(err));
        return HTTP_SC_NOT_FOUND;
    }
    HT_ERROR(zone::server, "unable to %s file %s: %s", what, path, strerror(err));
    return err == EACCES ? HTTP_SC_FORBIDDEN : HTTP_SC_SERVER_ERROR;
}

// Resolves cand (a regular file by stat) inside the root and opens it into
// file: 0, or the status of the first call that failed. Quiet: traces
// nothing itself, leaves the call and its errno in what and err.
int openResolved(const char* docRoot, const char* cand, srv_staticFile& file, const char*& what, int& err)
{
    char resolved[pathMax];
    if (!realpath(cand, resolved)) {
        what = "resolve";
        err = errno;
        return -1;
    }
    const std::string* root = resolvedRoot(docRoot);
    if (!root || !inside(resolved, *root)) {
        HT_NOTICE(zone::server, "trying to access a file out of the root dir (\"%s\" is not in \"%s\")", resolved,
                  docRoot);
        return HTTP_SC_NOT_FOUND;
    }
    // Opened as resolved: a link swapped in since is not followed, and
    // anything but a regular file (a pipe would block the loop) is refused.
    int fd = open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        what = "open";
        err = errno;
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        what = "stat";
        err = errno;
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        HT_NOTICE(zone::server, "unable to find file %s: not a regular file", resolved);
        return HTTP_SC_NOT_FOUND;
    }
    file.fd = fd;
    file.size = st.st_size;
    file.type = srv_contentType(resolved);
    file.resolved = resolved;
    return 0;
}

// The compressed variant of the file, when there is one to serve: any
// failure to reach it leaves the plain file to answer.
bool variant(const char* docRoot, const char* path, srv_staticFile& file)
{
    char cand[pathMax];
    if (!candidate(cand, "%s%s.gz", docRoot, path))
        return false;
    struct stat st{};
    if (stat(cand, &st) != 0 || !S_ISREG(st.st_mode)) {
        HT_INFO(zone::server, "no compressed variant %s", cand);
        return false;
    }
    const char* what = "";
    int err = 0;
    int rc = openResolved(docRoot, cand, file, what, err);
    if (rc < 0)
        HT_INFO(zone::server, "unable to %s compressed variant %s: %s", what, cand, strerror(err));
    if (rc != 0)
        return false;
    HT_INFO(zone::server, "serving gzipped file");
    file.gzipped = true;
    return true;
}

}  // namespace

int srv_lookupFile(const char* docRoot, const char* path, bool gzipped, srv_staticFile& file)
{
    if (gzipped && variant(docRoot, path, file))
        return 0;
    char cand[pathMax];
    if (!candidate(cand, "%s%s", docRoot, path))
        return HTTP_SC_REQUEST_URI_TOO_LONG;
    bool indexed = false;
    for (;;) {
        HT_INFO(zone::server, "checking for availability of %s", cand);
        struct stat st{};
        if (stat(cand, &st) != 0)
            return failed("stat", cand, errno);
        // A directory gets its index.html, once: a directory of that name
        // is no file to serve.
        if (S_ISDIR(st.st_mode) && !indexed) {
            HT_INFO(zone::server, "asking for a directory, checking for index.html");
            std::string dir = cand;
            if (!candidate(cand, "%s%s", dir.c_str(), "/index.html"))
                return HTTP_SC_REQUEST_URI_TOO_LONG;
            indexed = true;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            HT_NOTICE(zone::server, "unable to find file %s: not a regular file", cand);
            return HTTP_SC_NOT_FOUND;
        }
        break;
    }
    const char* what = "";
    int err = 0;
    int rc = openResolved(docRoot, cand, file, what, err);
    return rc < 0 ? failed(what, cand, err) : rc;
}

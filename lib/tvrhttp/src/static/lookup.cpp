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

}  // namespace

int srv_lookupFile(const char* docRoot, const char* path, bool gzipped, srv_staticFile& file)
{
    char cand[pathMax];
    char resolved[pathMax];
    if (!candidate(cand, gzipped ? "%s%s.gz" : "%s%s", docRoot, path))
        return HTTP_SC_REQUEST_URI_TOO_LONG;
    bool indexed = false;
    for (;;) {
        HT_INFO(zone::server, "checking for availability of %s", cand);
        struct stat st{};
        if (stat(cand, &st) != 0) {
            // Only a file that is not there is not found: one that cannot
            // be examined is an error, said with its path and why.
            if (errno != ENOENT && errno != ENOTDIR) {
                HT_ERROR(zone::server, "unable to stat file %s: %m", cand);
                return errno == EACCES ? HTTP_SC_FORBIDDEN : HTTP_SC_SERVER_ERROR;
            }
            if (!gzipped)
                return HTTP_SC_NOT_FOUND;
            gzipped = false;
            if (!candidate(cand, "%s%s", docRoot, path))
                return HTTP_SC_REQUEST_URI_TOO_LONG;
            continue;
        }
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
            HT_NOTICE(zone::server, "unable to find file %s", cand);
            return HTTP_SC_NOT_FOUND;
        }
        break;
    }
    if (gzipped)
        HT_INFO(zone::server, "serving gzipped file");
    if (!realpath(cand, resolved)) {
        HT_ERROR(zone::server, "invalid uri %s: %m", cand);
        return HTTP_SC_BAD_REQUEST;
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
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        HT_ERROR(zone::server, "unable to stat file %s: %m", resolved);
        close(fd);
        return HTTP_SC_SERVER_ERROR;
    }
    if (fd < 0 || !S_ISREG(st.st_mode)) {
        HT_NOTICE(zone::server, "unable to find file %s", resolved);
        if (fd >= 0)
            close(fd);
        return HTTP_SC_NOT_FOUND;
    }
    file.fd = fd;
    file.size = st.st_size;
    file.gzipped = gzipped;
    file.type = srv_contentType(resolved);
    file.resolved = resolved;
    return 0;
}

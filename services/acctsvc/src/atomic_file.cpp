/*
 * Replaces a file in place by writing the new content to a temporary file created beside it, then
 * syncing it, setting its mode, closing it and renaming it over the target, and finally syncing
 * the directory. Every failure removes the temporary file and hands back the errno of the failed
 * step. The step hook, when set, is called after each step with the temporary path.
 */
#include "atomic_file.h"
#include <tvrtrace/tvrtrace.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace account {

namespace {

// Null unless a test installs one; reached() then reports each completed step.
write_step_hook stepHook = nullptr;

void reached(write_step step, const std::string& tmp)
{
    if (stepHook)
        stepHook(step, tmp.c_str());
}

// Loops over short writes; for example, if 100 of 300 bytes are written, the next pass writes the
// remaining 200. EINTR retries, and a write of zero bytes is turned into EIO so the caller still
// has an errno to report.
bool writeAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void syncDirectory(const std::string& path)
{
    size_t slash = path.rfind('/');
    // For example, "/etc/x" gives "/etc", "/x" gives "/" and "x" gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Makes the rename itself durable; a failure here is ignored because the data is already
        // in place.
        fsync(fd);
        close(fd);
    }
}

// Removes the temporary file; errno is again that of the failed step, for
// the caller, whatever the trace line did to it.
void discard(const std::string& tmp, int error)
{
    unlink(tmp.c_str());
    errno = error;
}

} // namespace

// Passing null turns reporting off.
void setWriteStepHook(write_step_hook hook)
{
    stepHook = hook;
}

bool replaceFile(const char* path, const void* data, size_t size, mode_t mode)
{
    // Same directory as path, so the rename never crosses a filesystem.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        // Saved first because the trace line may change errno.
        int error = errno;
        TRACE_ERROR("unable to open %s for writing: %m", tmp.c_str());
        errno = error;
        return false;
    }
    reached(write_step::created, tmp);
    if (!writeAll(fd, data, size)) {
        int error = errno;
        TRACE_ERROR("unable to write to %s: %m", tmp.c_str());
        close(fd);
        discard(tmp, error);
        return false;
    }
    reached(write_step::written, tmp);
    if (fsync(fd) != 0) {
        int error = errno;
        TRACE_ERROR("unable to write to %s: %m", tmp.c_str());
        close(fd);
        discard(tmp, error);
        return false;
    }
    reached(write_step::synced, tmp);
    // Private (0600) while it is being written; its final mode only once complete.
    if (fchmod(fd, mode) != 0) {
        int error = errno;
        TRACE_ERROR("error changing mode of configuration file %s: %m", tmp.c_str());
        close(fd);
        discard(tmp, error);
        return false;
    }
    // close can report a write error that was deferred, so its result is checked too.
    if (close(fd) != 0) {
        int error = errno;
        TRACE_ERROR("unable to write to %s: %m", tmp.c_str());
        discard(tmp, error);
        return false;
    }
    reached(write_step::closed, tmp);
    if (rename(tmp.c_str(), path) != 0) {
        int error = errno;
        TRACE_ERROR("unable to rename %s to %s: %m", tmp.c_str(), path);
        discard(tmp, error);
        return false;
    }
    reached(write_step::renamed, tmp);
    // Done only after the rename succeeds; the result counts as a success either way.
    syncDirectory(path);
    return true;
}

} // namespace account

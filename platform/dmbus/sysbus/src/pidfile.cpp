#include "pidfile.h"

#include <cmdline.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <tvrtrace/tvrtrace.h>

namespace sysbus {

PidFile::~PidFile()
{
    release();
}

namespace {

// The pid file, readable by this user only: anybody who may open it may
// lock it (a read-only descriptor takes a shared lock) and so keep every
// new router from starting. One that others may open (left by an older
// router, or made by somebody else) is replaced, not used.
int openOwn(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0)
            return -1;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            // Not known to be somebody else's: left alone, and the start fails.
            int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return fd;
        ::close(fd);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool PidFile::claim(const std::string& path)
{
    int fd = openOwn(path);
    if (fd < 0) {
        TRACE_ERROR("Failed to create pidfile %s (%m)", path.c_str());
        return true;  // no pid file is no reason not to run
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) {
        char held[16] = "";
        ssize_t n = ::pread(fd, held, sizeof held - 1, 0);
        held[n > 0 ? n : 0] = '\0';
        TRACE_ERROR("dmbus_sysbus is already running (pid %s in %s): not started", held, path.c_str());
        cmdline_complain("dmbus_sysbus", "already running (pid %s in %s): not started", held, path.c_str());
        ::close(fd);
        return false;
    }
    path_ = path;
    fd_ = fd;
    return true;
}

void PidFile::write()
{
    if (fd_ < 0)
        return;
    char text[16];
    int len = std::snprintf(text, sizeof text, "%d", int(::getpid()));
    if (::ftruncate(fd_, 0) < 0 || ::pwrite(fd_, text, size_t(len), 0) != len)
        TRACE_ERROR("Failed to write pidfile %s (%m)", path_.c_str());
    writer_ = ::getpid();
}

void PidFile::release()
{
    if (writer_ && writer_ == ::getpid())
        ::unlink(path_.c_str());
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    writer_ = 0;
}

}  // namespace sysbus

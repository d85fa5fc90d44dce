#include <dmbus_daemon/daemon.h>

#include <cmdline.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

/* fd 0 in a zero-filled record means none, as -1 does. */
static bool pidfileOpen(const daemon_pidfile_t* pidfile)
{
    return pidfile->fd > 0;
}

bool daemon_pidfileLock(daemon_pidfile_t* pidfile, const char* name)
{
    if (pidfileOpen(pidfile)) {
        return true;
    }
    pidfile->writer = 0;
    pidfile->fd = -1;
    string_initialize(&pidfile->path, 64);
    if (!string_append(&pidfile->path, "/var/run/") || !string_append(&pidfile->path, name) ||
        !string_append(&pidfile->path, ".pid")) {
        TRACE_ERROR("Failed to create pidfile for %s", name);
        return true;
    }
    int fd = open(string_buffer(&pidfile->path), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        TRACE_ERROR("Failed to create pidfile for %s", name);
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK) {
            char held[16] = "";
            ssize_t n = pread(fd, held, sizeof held - 1, 0);
            held[n > 0 ? n : 0] = '\0';
            TRACE_ERROR("%s is already running (pid %s in %s): not started", name, held,
                        string_buffer(&pidfile->path));
            cmdline_complain(name, "already running (pid %s in %s): not started", held,
                             string_buffer(&pidfile->path));
            close(fd);
            return false;
        }
        TRACE_ERROR("Failed to lock pidfile for %s (%m)", name);
    }
    pidfile->fd = fd;
    pidfile->locker = getpid();
    return true;
}

void daemon_pidfileCreate(daemon_pidfile_t* pidfile, const char* name, pid_t pid)
{
    if (!pidfileOpen(pidfile)) {
        /* Not claimed before (a failed claim is not tried again). */
        if (string_isEmpty(&pidfile->path)) {
            daemon_pidfileLock(pidfile, name);
        }
        if (!pidfileOpen(pidfile)) {
            pidfile->writer = 0;
            return;
        }
    }
    char text[16];
    int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    if (ftruncate(pidfile->fd, 0) < 0 || pwrite(pidfile->fd, text, size_t(len), 0) != len) {
        /* A file we truncated but could not fill is still ours to remove. */
        TRACE_ERROR("Failed to create pidfile for %s", name);
    }
    pidfile->writer = getpid();
}

void daemon_pidfileRemove(daemon_pidfile_t* pidfile)
{
    /* Only the writer removes it: a failed open may mean another instance
     * of the same name holds it, and a forked child must not take it. The
     * file goes before the lock, so a newcomer never locks a file about to
     * disappear. */
    bool ours = (pidfile->writer != 0 && pidfile->writer == getpid()) ||
                (pidfileOpen(pidfile) && pidfile->locker == getpid() && pidfile->writer == 0);
    if (ours && !string_isEmpty(&pidfile->path)) {
        unlink(string_buffer(&pidfile->path));
    }
    if (pidfileOpen(pidfile)) {
        close(pidfile->fd);
    }
    pidfile->fd = -1;
    pidfile->writer = 0;
    pidfile->locker = 0;
    string_cleanup(&pidfile->path);
}

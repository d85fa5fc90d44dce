// Listening on a local socket path. A socket file found there is judged by
// connecting to it, never by a system-wide list (another mount namespace may
// have a socket bound at the same path name): accepted or a full backlog is
// a live owner, refused is a file left over by a dead one. The socket is
// bound at the path itself: peers learn the address it was bound to
// (getpeername) and come back to it.
#include "internal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

bool fail_with(int err)
{
    if (!err)
        err = EIO;
    dmbus_error = static_cast<dmbus_error_t>(err);
    errno = err;
    return false;
}

bool ipc_address(const char* path, sockaddr_un* sa)
{
    size_t len = strlen(path);
    if (len >= sizeof sa->sun_path)
        return fail_with(ENAMETOOLONG);
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, path, len);
    return true;
}

enum class found { nothing, stale, taken };

// What is at the path: nothing (or a file that went meanwhile), a socket
// nobody accepts on (removed here), or something to leave alone (errno and
// dmbus_error say why: EADDRINUSE for a live socket or another kind of file).
found judge(const sockaddr_un& sa)
{
    struct stat st;
    if (lstat(sa.sun_path, &st) != 0) {
        if (errno == ENOENT)
            return found::nothing;
        fail_with(errno);
        return found::taken;
    }
    if (!S_ISSOCK(st.st_mode)) {
        fail_with(EADDRINUSE);
        return found::taken;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_with(errno);
        return found::taken;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    int err = r == 0 ? 0 : errno;
    close(fd);
    switch (err) {
    case ECONNREFUSED:
        break;
    case ENOENT:
        return found::nothing;
    case 0:
    case EAGAIN:        // its backlog is full: busy, not gone
    case EPROTOTYPE:    // a live socket of another type
        fail_with(EADDRINUSE);
        return found::taken;
    default:
        fail_with(err);
        return found::taken;
    }
    // Left over. Removed only while it is still the file judged.
    struct stat now;
    if (lstat(sa.sun_path, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
        unlink(sa.sun_path) != 0 && errno != ENOENT) {
        fail_with(errno);
        return found::taken;
    }
    return found::stale;
}

// Binds and listens at the path: a file judged left over is removed first,
// and one that appears between the judging and the bind is judged again.
// The descriptor, or -1 (dmbus_error and errno set).
int listen_at(const sockaddr_un& sa)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (judge(sa) == found::taken)
            return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail_with(errno);
            return -1;
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            int err = errno;
            close(fd);
            if (err == EADDRINUSE)
                continue;
            fail_with(err);
            return -1;
        }
        if (listen(fd, SOMAXCONN) != 0) {
            int err = errno;
            unlink(sa.sun_path);
            close(fd);
            fail_with(err);
            return -1;
        }
        return fd;
    }
    fail_with(EADDRINUSE);
    return -1;
}

} // namespace

extern "C" {

peer_info_t* connection_listenOnIPC(connection_info_t* con, const char* path)
{
    sockaddr_un sa;
    if (!con || !con->state || !path || !*path) {
        sl::invalid_param();
        return nullptr;
    }
    if (!ipc_address(path, &sa))
        return nullptr;
    int fd = listen_at(sa);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (lstat(path, &st) != 0) {
        int err = errno;
        close(fd);
        fail_with(err);
        return nullptr;
    }
    peer_info_t* p = sl::peer_new(con, fd, sl::role::listen, peer_type_listen);
    if (!p) {
        close(fd);
        struct stat now;
        if (lstat(path, &now) == 0 && now.st_ino == st.st_ino)
            unlink(path);
        return nullptr;
    }
    p->local = true;
    try {
        p->ipc_file.reset(new sl::socket_file{path, st.st_ino});
    } catch (const std::bad_alloc&) {
        // The file then stays behind; the next listen finds it refusing.
    }
    return p;
}

} // extern "C"

// The password image as readers see it: read again whenever the file at the
// image path is another one, and used only when it can be trusted.
#include <acctsvc/acctsvc.h>

#include "image_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Tells one file from another: a rename into place changes the inode, a rewrite changes size or
// times. The default size of -1 matches no file.
struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};

    static identity of(const struct stat& st)
    {
        return identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const identity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The last good image, the identity of its file, whether that identity may be used to skip a
// reload, and the last error, ENOENT until a check succeeds.
struct state {
    acctsvc_model_t model{};
    identity seen{};
    bool checked = false;
    int error = ENOENT;
};

state& current()
{
    static state s;
    return s;
}

// The image's owner writes it; anybody else who could have made or changed
// it would choose who belongs to which group.
bool trusted(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void terminateTexts(acctsvc_group_t& g)
{
    g.name[ACCTSVC_TEXT_SIZE - 1] = '\0';
}

// Counts within their limits; every text ends inside its field.
bool sane(acctsvc_model_t& m)
{
    // groupCount is checked on all 16 user entries, unused ones too, and every text field gets a
    // NUL in its last byte, so strcmp and strlen stay inside it.
    if (m.userCount > ACCTSVC_MAX_USERS || m.groupCount > ACCTSVC_MAX_GROUPS)
        return false;
    for (acctsvc_user_t& u : m.users) {
        if (u.groupCount > ACCTSVC_MAX_USER_GROUPS)
            return false;
        u.name[ACCTSVC_TEXT_SIZE - 1] = '\0';
        u.password[ACCTSVC_TEXT_SIZE - 1] = '\0';
        u.salt[ACCTSVC_TEXT_SIZE - 1] = '\0';
        for (acctsvc_group_t& g : u.groups)
            terminateTexts(g);
    }
    for (acctsvc_group_t& g : m.groups)
        terminateTexts(g);
    return true;
}

int readImage(int fd, acctsvc_model_t& out)
{
    auto* p = reinterpret_cast<unsigned char*>(&out);
    size_t done = 0;
    // read may return fewer bytes than asked; an early end of file means the file is shorter than
    // fstat reported, which counts as EINVAL.
    while (done < sizeof out) {
        ssize_t n = read(fd, p + done, sizeof out - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EINVAL;
        done += static_cast<size_t>(n);
    }
    return 0;
}

void load(state& s)
{
    // Without waiting: a FIFO planted there must not hold the reader.
    int fd = open(ACCTSVC_IMAGE_PATH, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        s.error = errno;
        return;
    }
    struct stat st {};
    int error = 0;
    // The image is read and checked in fresh and copied into s.model only after every test passed.
    static acctsvc_model_t fresh;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!trusted(st))
        error = EPERM;
    else if (st.st_size != static_cast<off_t>(sizeof(acctsvc_model_t)))
        error = EINVAL;
    else if ((error = readImage(fd, fresh)) == 0 && !sane(fresh))
        error = EINVAL;
    close(fd);
    s.error = error;
    if (error == 0) {
        s.model = fresh;
        s.seen = identity::of(st);
    }
}

} // namespace

const acctsvc_model_t* acctsvc_image()
{
    state& s = current();
    return s.error == 0 ? &s.model : nullptr;
}

extern "C" void acctsvc_checkChanges(void)
{
    int saved = errno;
    state& s = current();
    struct stat st {};
    // lstat describes a link itself; any failure, a missing file included, clears checked so that
    // the next check reloads.
    if (lstat(ACCTSVC_IMAGE_PATH, &st) != 0) {
        s.error = errno;
        s.checked = false;
    } else if (!s.checked || s.error != 0 || !(identity::of(st) == s.seen)) {
        load(s);
        s.checked = s.error == 0;
    }
    // After a failure the model is cleared, so no entry from an older image is left.
    if (s.error != 0)
        s.model = acctsvc_model_t{};
    errno = saved;
}

extern "C" int acctsvc_getLastError(void)
{
    return current().error;
}

extern "C" const acctsvc_user_t* acctsvc_userFindByName(const char* name)
{
    const acctsvc_model_t* m = acctsvc_image();
    // A name of 65 or more characters cannot match one that sane cut to 64; only the first
    // userCount entries are searched.
    if (!m || !name || std::strlen(name) >= ACCTSVC_TEXT_SIZE)
        return nullptr;
    for (uint8_t i = 0; i < m->userCount; i++) {
        if (std::strcmp(m->users[i].name, name) == 0)
            return &m->users[i];
    }
    return nullptr;
}

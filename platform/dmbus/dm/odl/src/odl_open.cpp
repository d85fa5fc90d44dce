// Opening a definition file: never waiting (a FIFO or a device would hold
// the load, and the host with it), following no link that others could have
// planted, and judging the open descriptor before a byte is read.
#include "odl_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace odl {

namespace {

std::string errnoText(int error)
{
    return std::strerror(error);
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

// Root and we may write where links are followed; a link in a directory
// that anybody else may write could have been put there by them.
bool othersMayWrite(const struct stat& dir)
{
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) || (dir.st_uid != 0 && dir.st_uid != geteuid());
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

OpenDir::~OpenDir()
{
    if (fd >= 0)
        close(fd);
}

ReadStatus readDefinitionFile(const std::string& path, const LoadLimits& limits, size_t readBefore, std::string& out,
                              std::string& why, OpenDir& dir)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dirPath = dirOf(path);
    if (dir.fd < 0 || dir.path != dirPath) {
        if (dir.fd >= 0)
            close(dir.fd);
        dir.path.clear();
        dir.fd = open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat dst {};
        // On failure the path stays cleared: the next file opens anew.
        if (dir.fd < 0 || fstat(dir.fd, &dst) != 0) {
            why = path + ": cannot open: " + errnoText(errno);
            return ReadStatus::refused;
        }
        dir.shared = othersMayWrite(dst);
        dir.path = std::move(dirPath);
    }
    const bool shared = dir.shared;
    Fd file;
    file.fd = openat(dir.fd, base.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0));
    if (file.fd < 0) {
        const int error = errno;
        struct stat lst {};
        if (shared && error == ELOOP && fstatat(dir.fd, base.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode))
            why = path + ": refusing a symbolic link in a directory others may write";
        else
            why = path + ": cannot open: " + errnoText(error);
        return ReadStatus::refused;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        why = path + ": cannot open: " + errnoText(errno);
        return ReadStatus::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": refusing " + kindOf(st.st_mode) + ", not a regular file";
        return ReadStatus::refused;
    }
    // A definition names code to load, and saved ones live in shared
    // directories: a file that someone else could have written is refused.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = path + ": refusing a file owned by uid " + std::to_string(st.st_uid) + ", neither root nor uid " +
              std::to_string(geteuid());
        return ReadStatus::refused;
    }
    if (st.st_mode & S_IWOTH) {
        why = path + ": refusing a file writable by others";
        return ReadStatus::refused;
    }
    if (!within(Limit::bytes, uint64_t(readBefore) + static_cast<uint64_t>(st.st_size), limits))
        return ReadStatus::tooLarge;
    // Read straight into the text, a byte more than measured: a short read
    // once the measured size is in is the end, so a file takes one call.
    // One that grew since it was measured goes on in steps.
    out.clear();
    const size_t measured = static_cast<size_t>(st.st_size);
    size_t want = measured + 1;
    while (true) {
        const size_t at = out.size();
        out.resize(at + want);
        ssize_t n = read(file.fd, out.data() + at, want);
        if (n < 0 && errno == EINTR) {
            out.resize(at);
            continue;
        }
        if (n < 0) {
            why = path + ": cannot read: " + errnoText(errno);
            return ReadStatus::refused;
        }
        out.resize(at + static_cast<size_t>(n));
        if (!within(Limit::bytes, uint64_t(readBefore) + out.size(), limits))
            return ReadStatus::tooLarge;
        if (n == 0 || (static_cast<size_t>(n) < want && out.size() >= measured))
            return ReadStatus::read;
        want = std::max<size_t>(measured - std::min(measured, out.size()), 65536);
    }
}

} // namespace odl

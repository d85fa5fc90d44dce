// Opening a definition file: following no link that others could have
// planted, judging what the path names before anything opens it for real
// (a device's open runs its driver, a FIFO's may wait), and reading it in
// one call.
#include "odl_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
    return "not a regular file";
}

// A definition names code to load, and saved ones live in shared
// directories: only a regular file that nobody else could have written.
bool judge(const std::string& path, const struct stat& st, std::string& why)
{
    if (!S_ISREG(st.st_mode)) {
        why = path + ": refusing " + kindOf(st.st_mode) + ", not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = path + ": refusing a file owned by uid " + std::to_string(st.st_uid) + ", neither root nor uid " +
              std::to_string(geteuid());
        return false;
    }
    if (st.st_mode & S_IWOTH) {
        why = path + ": refusing a file writable by others";
        return false;
    }
    return true;
}

// The judged file opened for reading: through /proc it is that very file,
// whatever its name names by now. Without /proc, its name is opened again
// and must still name it.
Fd openJudged(const std::string& path, const Found& found, std::string& why)
{
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", found.file.get());
    Fd fd(open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() >= 0 || errno != ENOENT) {
        if (fd.get() < 0)
            why = path + ": cannot open: " + errnoText(errno);
        return fd;
    }
    fd = Fd(openat(found.dir, found.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        why = path + ": cannot open: " + errnoText(errno);
        return Fd();
    }
    if (st.st_dev != found.st.st_dev || st.st_ino != found.st.st_ino) {
        why = path + ": refusing a file replaced while it was opened";
        return Fd();
    }
    return fd;
}

} // namespace

ReadStatus readDefinitionFile(const std::string& path, const LoadLimits& limits, size_t readBefore, std::string& out,
                              std::string& why, OpenDir& dir)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The directory as the load names it, for the reasons.
    const std::string named = slash == std::string::npos ? std::string() : path.substr(0, slash ? slash : 1);
    std::string dirPath = dirOf(path);
    if (dir.place.fd.get() < 0 || dir.path != dirPath) {
        // On failure the path stays cleared: the next file opens anew.
        dir.path.clear();
        dir.place = Place();
        if (!openDirectory(dirPath, path, dir.place, why))
            return ReadStatus::refused;
        dir.path = std::move(dirPath);
    }
    Found found;
    if (!openFile(dir.place, named, base, path, found, why) || !judge(path, found.st, why))
        return ReadStatus::refused;
    if (!within(Limit::bytes, uint64_t(readBefore) + static_cast<uint64_t>(found.st.st_size), limits))
        return ReadStatus::tooLarge;
    Fd file = openJudged(path, found, why);
    if (file.get() < 0)
        return ReadStatus::refused;
    // Read straight into the text, a byte more than measured: a short read
    // once the measured size is in is the end, so a file takes one call.
    // One that grew since it was measured goes on in steps.
    out.clear();
    const size_t measured = static_cast<size_t>(found.st.st_size);
    size_t want = measured + 1;
    while (true) {
        const size_t at = out.size();
        out.resize(at + want);
        ssize_t n = read(file.get(), out.data() + at, want);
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

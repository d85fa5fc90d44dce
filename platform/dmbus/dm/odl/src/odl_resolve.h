// Finding a definition file one component at a time, never through a link
// that someone else could have planted: a link anywhere in the path is
// followed only where it lies in a directory that nobody but root and the
// process's own user may write, and refused elsewhere. Nothing is opened
// but with O_PATH, so no device's open runs on the way.
#ifndef DMBUS_DM_ODL_RESOLVE_H
#define DMBUS_DM_ODL_RESOLVE_H

#include <sys/stat.h>

#include <string>
#include <utility>

namespace odl {

// A descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A directory a walk stands in, opened with O_PATH, and whether users
// other than root and us may write it (a link there could be theirs).
struct Place {
    Fd fd;
    bool shared = false;
};

// The directory at path (relative to the working directory unless
// absolute). False with why: "SHOWN: reason".
bool openDirectory(const std::string& path, const std::string& shown, Place& out, std::string& why);

// What openFile found: the file (O_PATH) and its status, and the directory
// and name it was found under, for opening it again without /proc.
struct Found {
    Fd file;
    struct stat st {};
    Place away; // the directory it is in, when a link led out of the start
    int dir = -1;
    std::string name;
};

// The file name in the directory from (dirPath: that directory's path as
// the load names it), a link followed where the rule allows. False with
// why: "SHOWN: reason".
bool openFile(const Place& from, const std::string& dirPath, const std::string& name, const std::string& shown,
              Found& out, std::string& why);

} // namespace odl

#endif

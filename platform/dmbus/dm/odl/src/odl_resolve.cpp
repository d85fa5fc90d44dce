// A path walked one component at a time with O_PATH|O_NOFOLLOW, each link
// judged by the directory it lies in before it is read and followed.
#include "odl_resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace odl {

void Fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

namespace {

// As many as the kernel follows in one path.
constexpr int maxLinks = 40;

// Root and we may write where links are followed; a link in a directory
// that anybody else may write could have been put there by them.
bool othersMayWrite(const struct stat& dir)
{
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) || (dir.st_uid != 0 && dir.st_uid != geteuid());
}

std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The components of path onto the stack, the first on top; empty ones and
// "." add nothing.
void push(std::string_view path, std::vector<std::string>& todo)
{
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view c = path.substr(begin, end - begin);
        if (!c.empty() && c != ".")
            todo.emplace_back(c);
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
}

struct Walk {
    Walk(const std::string& shown, std::string& why) : shown(shown), why(why) {}

    const std::string& shown;
    std::string& why;
    Place own; // where it stands once it left its start
    int at = -1;
    bool shared = false;
    std::string here; // where it stands, as a path for the reasons
    std::vector<std::string> todo;
    int links = 0;

    bool fail(int error)
    {
        why = shown + ": cannot open: " + std::strerror(error);
        return false;
    }

    void stand(Fd fd, const struct stat& st, std::string path)
    {
        own.fd = std::move(fd);
        own.shared = othersMayWrite(st);
        at = own.fd.get();
        shared = own.shared;
        here = std::move(path);
    }

    bool start(const char* dir, std::string path)
    {
        Fd fd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
            return fail(errno);
        stand(std::move(fd), st, std::move(path));
        return true;
    }

    bool follow(const Fd& link, const std::string& name)
    {
        const std::string where = join(here, name);
        if (shared) {
            why = where == shown ? shown + ": refusing a symbolic link in a directory others may write"
                                 : shown + ": refusing the symbolic link " + where + " in a directory others may write";
            return false;
        }
        if (++links > maxLinks)
            return fail(ELOOP);
        // Read through the descriptor: the link judged is the link read.
        char target[PATH_MAX];
        const ssize_t n = readlinkat(link.get(), "", target, sizeof target);
        if (n < 0)
            return fail(errno);
        if (n == 0 || static_cast<size_t>(n) == sizeof target)
            return fail(n ? ENAMETOOLONG : ENOENT);
        if (target[0] == '/' && !start("/", "/"))
            return false;
        push(std::string_view(target, static_cast<size_t>(n)), todo);
        return true;
    }

    // Walks what is on the stack. With last, the final component that is
    // no link is opened and left there; without, the walk ends standing in
    // the directory the path names.
    bool run(Found* last)
    {
        if (last && todo.empty())
            todo.emplace_back("."); // a directory: refused when it is judged
        while (!todo.empty()) {
            const std::string c = std::move(todo.back());
            todo.pop_back();
            Fd next(openat(at, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (next.get() < 0 || fstat(next.get(), &st) != 0)
                return fail(errno);
            if (S_ISLNK(st.st_mode)) {
                if (!follow(next, c))
                    return false;
                if (last && todo.empty())
                    todo.emplace_back(".");
                continue;
            }
            if (last && todo.empty()) {
                last->file = std::move(next);
                last->st = st;
                last->name = c;
                return true;
            }
            if (!S_ISDIR(st.st_mode))
                return fail(ENOTDIR);
            stand(std::move(next), st, join(here, c));
        }
        return true;
    }
};

} // namespace

bool openDirectory(const std::string& path, const std::string& shown, Place& out, std::string& why)
{
    Walk w(shown, why);
    const bool absolute = !path.empty() && path[0] == '/';
    if (!w.start(absolute ? "/" : ".", absolute ? "/" : ""))
        return false;
    push(path, w.todo);
    if (!w.run(nullptr))
        return false;
    out = std::move(w.own);
    return true;
}

bool openFile(const Place& from, const std::string& dirPath, const std::string& name, const std::string& shown,
              Found& out, std::string& why)
{
    Walk w(shown, why);
    w.at = from.fd.get();
    w.shared = from.shared;
    w.here = dirPath;
    push(name, w.todo);
    if (!w.run(&out))
        return false;
    out.away = std::move(w.own);
    out.dir = out.away.fd.get() >= 0 ? out.away.fd.get() : from.fd.get();
    return true;
}

} // namespace odl

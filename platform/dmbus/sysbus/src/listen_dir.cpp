#include "listen_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sysbus {

namespace {

std::string parentOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One directory of the chain; `own`: the socket's own directory, where a
// sticky bit does not help (anybody may bind the name once it is free).
std::string judge(const std::string& dir, const struct stat& st, bool own)
{
    uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return dir + " belongs to uid " + std::to_string(st.st_uid);
    bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (own || !(st.st_mode & S_ISVTX))) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return dir + " (mode " + mode + ") is writable by " + ((st.st_mode & S_IWOTH) ? "others" : "its group");
    }
    return {};
}

// Each directory from dir up to the root; with lstat, links are judged as
// entries (by who owns them), their targets by the resolved chain.
std::string walk(std::string dir, bool links)
{
    bool own = true;
    for (;;) {
        struct stat st;
        if ((links ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st)) != 0) {
            // A missing directory: the listen says so.
            if (own && errno == ENOENT)
                return {};
            return "cannot look at " + dir + ": " + std::strerror(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            uid_t me = ::geteuid();
            if (st.st_uid != 0 && st.st_uid != me)
                return dir + " is a link of uid " + std::to_string(st.st_uid);
        } else if (std::string why = judge(dir, st, own); !why.empty()) {
            return why;
        }
        own = false;
        if (dir == "/" || dir == ".")
            return {};
        dir = parentOf(dir);
    }
}

}  // namespace

std::string othersCanReplace(const std::string& path)
{
    std::string dir = parentOf(path);
    if (std::string why = walk(dir, true); !why.empty())
        return why;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    if (!real)
        return errno == ENOENT ? std::string() : "cannot resolve " + dir + ": " + std::strerror(errno);
    return walk(real.get(), false);
}

}  // namespace sysbus

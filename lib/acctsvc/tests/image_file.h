// Building and placing password images for the library's tests.
#pragma once

#include <acctsvc/acctsvc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace imagetest {

// Zero-fills the whole field before copying at most ACCTSVC_TEXT_SIZE-1 bytes, so the last byte
// stays NUL and a longer text is cut.
inline void setText(char* field, const std::string& text)
{
    std::memset(field, 0, ACCTSVC_TEXT_SIZE);
    std::memcpy(field, text.data(), std::min(text.size(), size_t(ACCTSVC_TEXT_SIZE - 1)));
}

inline acctsvc_user_t& addUser(acctsvc_model_t& m, const std::string& name, uint32_t uid, bool enable,
                               uint32_t type, const std::string& password, const std::string& salt)
{
    // Appends at index userCount and advances the count. The entry is returned so that callers can
    // list groups on it or overwrite its fields.
    acctsvc_user_t& u = m.users[m.userCount++];
    u.uid = uid;
    u.enable = enable;
    setText(u.name, name);
    u.passwordType = type;
    setText(u.password, password);
    setText(u.salt, salt);
    return u;
}

inline void addGroup(acctsvc_model_t& m, const std::string& name, uint32_t gid, bool enable)
{
    acctsvc_group_t& g = m.groups[m.groupCount++];
    g.gid = gid;
    g.enable = enable;
    setText(g.name, name);
}

// Only gid and name are set here, because the resolver matches listed groups by those two fields
// and takes enable from the image's own group table.
inline void listGroup(acctsvc_user_t& u, const std::string& name, uint32_t gid)
{
    acctsvc_group_t& g = u.groups[u.groupCount++];
    g.gid = gid;
    setText(g.name, name);
}

// Writes bytes as the image, replacing it in one step (a new inode), with the mode given.
inline bool place(const void* data, size_t size, mode_t mode = 0644, const char* path = ACCTSVC_IMAGE_PATH)
{
    // The side file is created 0600 and gets its final mode only after every byte is written. The
    // rename then swaps it in whole.
    std::string tmp = std::string(path) + ".test";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // A short write or a failed fchmod makes the result false, and the side file is left where it
    // is.
    bool ok = write(fd, data, size) == static_cast<ssize_t>(size) && fchmod(fd, mode) == 0;
    close(fd);
    return ok && rename(tmp.c_str(), path) == 0;
}

inline bool place(const acctsvc_model_t& m, mode_t mode = 0644)
{
    // Writes exactly sizeof m raw bytes; the read tests show that one byte fewer or more is
    // refused.
    return place(&m, sizeof m, mode);
}

} // namespace imagetest

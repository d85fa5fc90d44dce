// The router's pid file when it runs in the background, locked while it
// runs so that a second router refuses to start instead of taking it, and
// open to this user only, so that nobody else can hold the lock.
#pragma once

#include <sys/types.h>

#include <string>

namespace sysbus {

class PidFile {
public:
    ~PidFile();
    // Opens and locks `path`; false (traced) when another process holds it.
    bool claim(const std::string& path);
    // This process's pid into the claimed file (after daemonizing).
    void write();
    // Removes the file when this process wrote it, then lets the lock go.
    void release();

private:
    std::string path_;
    int fd_ = -1;
    pid_t writer_ = 0;
};

}  // namespace sysbus

// The process's hash key.
#include "keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool fromGetrandom(unsigned char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // GRND_NONBLOCK: early at boot the pool may not be ready, and a
        // load must never wait for it.
        ssize_t n = getrandom(out + done, size - done, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool fromUrandom(unsigned char* out, size_t size)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

} // namespace

void dm::drawHashKey(HashKey& key)
{
    unsigned char bytes[sizeof key];
    if (!fromGetrandom(bytes, sizeof bytes) && !fromUrandom(bytes, sizeof bytes)) {
        // No source at all (no /dev in a bare chroot): still different per
        // process and per start, if guessable.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t mix[2] = {static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32),
                                 static_cast<uint64_t>(ts.tv_sec) ^ reinterpret_cast<uintptr_t>(&ts)};
        std::memcpy(bytes, mix, sizeof bytes);
    }
    std::memcpy(key, bytes, sizeof key);
}

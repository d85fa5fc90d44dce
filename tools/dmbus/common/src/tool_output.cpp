/*
 * Keeps a tool's standard streams usable. One call fills closed descriptors 0 to 2 before anything
 * else opens a descriptor, and the other checks that standard output was really written. A failure
 * is remembered in output_lost, so it is said only once.
 */
#include "tool_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cmdline.h>

namespace {

bool output_lost = false;

} // namespace

bool tool_standardStreams(void)
{
    bool out = fcntl(STDOUT_FILENO, F_GETFD) >= 0;
    /* In ascending order, each open takes the lowest free descriptor: fd. */
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
    return out;
}

bool tool_outputFailed(const char* program)
{
    if (output_lost) {
        return true;
    }
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        return false;
    }
    // errno is saved before cmdline_complain runs, since that call may change it.
    int err = errno;
    output_lost = true;
    cmdline_complain(program, "cannot write the output: %s", err ? strerror(err) : "write error");
    return true;
}

#include "trace_state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace tvrtrace {
namespace {

std::string filePath(std::string_view ident)
{
    // The ident may be argv[0]; only its last element names the file.
    if (auto slash = ident.rfind('/'); slash != std::string_view::npos)
        ident.remove_prefix(slash + 1);
    if (ident.empty() || ident == "." || ident == "..")
        ident = "tvrtrace";
    return "/tmp/" + std::string(ident) + ".trace";
}

// /tmp is shared: never follow a planted link, never append to a file that
// belongs to somebody else.
int openTraceFile(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int syslogPriority(int level)
{
    if (level < TRACE_LEVEL_ERROR)
        return LOG_CRIT;
    if (level < TRACE_LEVEL_WARNING)
        return LOG_ERR;
    if (level < TRACE_LEVEL_NOTICE)
        return LOG_WARNING;
    if (level < TRACE_LEVEL_APP_INFO)
        return LOG_NOTICE;
    if (level <= TRACE_LEVEL_INFO)
        return LOG_INFO;
    return LOG_DEBUG;
}

std::string timePrefix()
{
    State& s = state();
    if (s.time_format != TRACE_TIME_APP_SECONDS)
        return {};
    if (!s.have_start)
        markStart();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (now.tv_sec - s.start.tv_sec) * 1000LL + (now.tv_nsec - s.start.tv_nsec) / 1000000;
    char buf[48];
    snprintf(buf, sizeof buf, "[%5lld.%03lld] ", ms / 1000, ms % 1000);
    return buf;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Escape codes are for a reader at a terminal: in a pipe, a log file or
// a journal they are noise around every line.
bool showsColours(tvr_trace_type type)
{
    if (type == TRACE_TYPE_STDOUT)
        return isatty(STDOUT_FILENO) == 1;
    if (type == TRACE_TYPE_STDERR)
        return isatty(STDERR_FILENO) == 1;
    return false;
}

void closeOutput()
{
    State& s = state();
    if (s.opened && s.type == TRACE_TYPE_SYSLOG)
        closelog();
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.opened = false;
    s.type = TRACE_TYPE_STDERR;
    s.colours = -1;
    s.ident.reset();
}

}  // namespace

bool writeLine(int level, std::string_view line)
{
    State& s = state();
    std::string text = timePrefix();
    text.append(line);
    switch (s.type) {
    case TRACE_TYPE_SYSLOG:
        syslog(syslogPriority(level), "%s", text.c_str());
        return true;
    case TRACE_TYPE_FILE:
        text.push_back('\n');
        return writeAll(s.fd, text);
    case TRACE_TYPE_STDOUT:
        // Through the stdio stream, so that lines keep their place among the
        // program's own output; flushed so that a reader sees them at once.
        text.push_back('\n');
        return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
    case TRACE_TYPE_STDERR:
    default:
        text.push_back('\n');
        return fwrite(text.data(), 1, text.size(), stderr) == text.size() && fflush(stderr) == 0;
    }
}

}  // namespace tvrtrace

using namespace tvrtrace;

extern "C" {

TVRTRACE_API bool tvrTraceOpen(const char* ident, tvr_trace_type type)
{
    int saved = errno;
    try {
        closeOutput();
        State& s = state();
        if (ident && *ident) {
            size_t size = strlen(ident) + 1;
            s.ident = std::make_unique<char[]>(size);
            memcpy(s.ident.get(), ident, size);
        }
        markStart();
        switch (type) {
        case TRACE_TYPE_SYSLOG:
            // An empty ident lets syslog use the program's name.
            openlog(s.ident.get(), LOG_PID, LOG_DAEMON);
            break;
        case TRACE_TYPE_FILE:
            s.fd = openTraceFile(filePath(s.ident ? s.ident.get() : ""));
            if (s.fd < 0) {
                s.ident.reset();
                return false;  // errno tells why
            }
            break;
        case TRACE_TYPE_STDOUT:
        case TRACE_TYPE_STDERR:
            break;
        default:
            s.ident.reset();
            errno = EINVAL;
            return false;
        }
        s.type = type;
        s.opened = true;
        s.colours = showsColours(type);
        errno = saved;
        return true;
    } catch (...) {
        closeOutput();
        errno = ENOMEM;
        return false;
    }
}

TVRTRACE_API void tvrTraceClose(void)
{
    int saved = errno;
    closeOutput();
    errno = saved;
}

TVRTRACE_API tvr_trace_type tvrTraceType(void)
{
    return state().type;
}

TVRTRACE_API bool tvrTraceColours(void)
{
    State& s = state();
    if (s.colours < 0) {
        int saved = errno;  // isatty sets it on a non-terminal
        s.colours = showsColours(s.type);
        errno = saved;
    }
    return s.colours == 1;
}

TVRTRACE_API void tvrTraceSetTimeFormat(int format)
{
    if (format == TRACE_TIME_NONE || format == TRACE_TIME_APP_SECONDS)
        state().time_format = format;
}

}  // extern "C"

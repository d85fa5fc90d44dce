#include "cmdline.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

bool cmdline_number(const char* text, long long min, long long max, long long* out)
{
    if (!text || !*text)
        return false;
    // strtoll skips leading blanks and takes "0x"-less text only in base 10;
    // a blank first is refused here, the rest by the end pointer.
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n')
        return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        return false;
    if (out)
        *out = value;
    return true;
}

bool cmdline_port(const char* text, bool zeroPicksOne, uint16_t* out)
{
    long long value = 0;
    // A port has no sign: "+80" or "-0" is no port a user means.
    if (!text || *text < '0' || *text > '9' || !cmdline_number(text, zeroPicksOne ? 0 : 1, 65535, &value))
        return false;
    if (out)
        *out = static_cast<uint16_t>(value);
    return true;
}

static bool resolves(const char* text, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0)
        return false;
    freeaddrinfo(res);
    return true;
}

bool cmdline_address(const char* text)
{
    if (!text || !*text)
        return false;
    // inet_pton, not the resolver's numeric form: that one takes "1.2.3"
    // and "127.1" as inet_aton does.
    unsigned char addr[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1)
        return true;
    // Digits and dots, or a colon, are meant as a numeric address: one that
    // did not parse is wrong, not a name to ask a resolver about.
    if (std::strspn(text, "0123456789.") == std::strlen(text) || std::strchr(text, ':'))
        return false;
    return resolves(text, 0);
}

bool cmdline_directory(const char* path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool cmdline_parentDirectory(const char* path)
{
    if (!path || !*path)
        return false;
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos)
        return cmdline_directory(".");
    dir.resize(slash == 0 ? 1 : slash);
    return cmdline_directory(dir.c_str());
}

// The length of the valid UTF-8 character at p that is no C1 control, or
// 0 (a stray, overlong, surrogate or cut byte, or a C1 control).
static size_t utf8Char(const unsigned char* p)
{
    unsigned c = p[0];
    auto cont = [&](size_t i, unsigned lo, unsigned hi) { return p[i] >= lo && p[i] <= hi; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1, 0x80, 0xBF) && !(c == 0xC2 && p[1] < 0xA0) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

void cmdline_showText(const char* text, void (*put)(const char* bytes, size_t length, void* arg), void* arg)
{
    if (!text)
        return;
    const char* run = text;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        size_t n = *p >= 0x80 ? utf8Char(p) : size_t(*p >= 0x20 ? *p != 0x7F : *p == '\t');
        if (n) {
            p += n;
            continue;
        }
        const char* at = reinterpret_cast<const char*>(p);
        if (at > run)
            put(run, size_t(at - run), arg);
        if (*p == '\n') {
            put("\\n", 2, arg);
        } else if (*p == '\r') {
            put("\\r", 2, arg);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", *p);
            put(hex, 4, arg);
        }
        run = at + 1;
        ++p;
    }
    const char* end = reinterpret_cast<const char*>(p);
    if (end > run)
        put(run, size_t(end - run), arg);
}

static void putEscaped(const char* text)
{
    cmdline_showText(
        text, [](const char* bytes, size_t length, void*) { std::fwrite(bytes, 1, length, stderr); }, nullptr);
}

void cmdline_badValue(const char* program, const char* option, const char* value, const char* expected)
{
    cmdline_complain(program, "invalid value '%s' for %s: %s", value ? value : "", option, expected);
}

void cmdline_complain(const char* program, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    putEscaped(program && *program ? program : "?");
    std::fputs(": ", stderr);
    putEscaped(buf);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

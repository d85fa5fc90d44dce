// libFuzzer entry: any bytes as a Cookie and a Set-Cookie value, written
// back; and cut into a name, value and path for http_cookieSet. What is
// written never holds a line break or NUL, and a cookie that was accepted
// reads back from its Set-Cookie line with the same name and value.
#include <tvrhttp/tvrhttp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> written(http_hdrCookie_t* h)
{
    http_reply_t rp{};
    http_replyInitialize(&rp);
    http_replyHeaderSet(&rp, &h->header);
    std::vector<std::string> out;
    const char *name, *value;
    http_replyHeadersReset(&rp);
    while (http_replyHeadersNext(&rp, &name, &value) == 0) {
        std::string line = std::string(name) + ": " + value;
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            abort();
        out.push_back(value);
    }
    http_replyCleanup(&rp);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    http_hdrCookie_t cookie;
    http_hdrCookieInitialize(&cookie);
    if (http_hdrFactory(&cookie.header, text.c_str()) == 0) {
        for (http_cookie_t* c = cookie.cookies; c; c = c->next)
            http_cookieGet(&cookie, c->name);
        written(&cookie);
    }
    http_hdrCookieCleanup(&cookie);

    http_hdrSetCookie_t set;
    http_hdrSetCookieInitialize(&set);
    if (http_hdrFactory(&set.header, text.c_str()) == 0)
        written(&set);
    http_hdrSetCookieCleanup(&set);

    // name|value|path
    size_t a = text.find('|'), b = a == std::string::npos ? a : text.find('|', a + 1);
    if (b == std::string::npos)
        return 0;
    std::string name = text.substr(0, a), value = text.substr(a + 1, b - a - 1), path = text.substr(b + 1);
    http_hdrSetCookieInitialize(&set);
    if (http_cookieSet(&set, name.c_str(), value.c_str(), path.empty() ? nullptr : path.c_str(), 0) == 0) {
        std::vector<std::string> lines = written(&set);
        if (lines.size() != 1)
            abort();
        http_hdrSetCookie_t back;
        http_hdrSetCookieInitialize(&back);
        if (http_hdrFactory(&back.header, lines[0].c_str()) != 0 || !back.cookies ||
            name != back.cookies->name || value != back.cookies->value) {
            fprintf(stderr, "an accepted cookie does not read back\n");
            abort();
        }
        http_hdrSetCookieCleanup(&back);
    }
    http_hdrSetCookieCleanup(&set);
    return 0;
}

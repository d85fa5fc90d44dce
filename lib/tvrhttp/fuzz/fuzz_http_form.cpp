// libFuzzer entry: any bytes as the body of a login form. What gives a user
// name and password gives them again from a form written anew with every
// byte escaped, and a field named twice is refused.
#include "auth/auth_internal.h"

#include <tvrhttp/tvrhttp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Only this head is read from the stream; each form body is passed to formCredentials as text.
const char head[] = "POST /login HTTP/1.1\r\nHost: fuzz\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";

// Percent-encodes every byte with uppercase hex, so 'a' (0x61) becomes "%61".
std::string escaped(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Reads the head from an in-memory stream until the state is past the init and header states,
// aborting if parsing fails.
struct Request {
    Request()
    {
        http_requestInitialize(&rq);
        in = fmemopen(const_cast<char*>(head), sizeof head - 1, "r");
        http_requestStreamSet(&rq, in);
        http_requestModeSet(&rq, HTTP_MSG_READ);
        while (http_requestState(&rq) == HTTP_MSG_INIT || http_requestState(&rq) == HTTP_MSG_HEADER)
            if (http_requestParse(&rq) < 0)
                abort();
    }
    // The request is cleaned up before the stream it reads from is closed.
    ~Request()
    {
        http_requestCleanup(&rq);
        fclose(in);
    }
    http_request_t rq{};
    FILE* in = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string form(reinterpret_cast<const char*>(data), size);
    Request r;
    std::string user, password;
    if (!tvrhttp::auth::formCredentials(&r.rq, form, user, password))
        return 0;
    // A NUL in either credential aborts, for example one decoded from %00.
    if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
        fprintf(stderr, "NUL in a credential\n");
        abort();
    }
    // Rebuilding the form with every byte escaped makes the second reading decode each byte value
    // of both credentials.
    std::string again = "username=" + escaped(user) + "&password=" + escaped(password);
    std::string user2, password2;
    if (!tvrhttp::auth::formCredentials(&r.rq, again, user2, password2) || user2 != user || password2 != password) {
        fprintf(stderr, "credentials do not read back\n");
        abort();
    }
    // The doubled form names each field twice and must be refused.
    if (tvrhttp::auth::formCredentials(&r.rq, again + "&" + again, user2, password2)) {
        fprintf(stderr, "fields given twice are taken\n");
        abort();
    }
    return 0;
}

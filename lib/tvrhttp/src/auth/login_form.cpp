// The credentials of a login form: a POST body of the type
// application/x-www-form-urlencoded with the fields "username" and
// "password".
#include "auth/auth_internal.h"
#include "message/chars.h"
#include "trace.h"

#include <cstring>
#include <strings.h>

using namespace tvrhttp;

namespace {

// '+' is a blank and "%XY" a byte; a malformed escape or a NUL, raw or
// escaped, refuses the field (a verifier would read a name cut short).
bool decodeField(std::string_view in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            int hi = i + 2 < in.size() ? chars::hexValue(in[i + 1]) : -1;
            int lo = hi >= 0 ? chars::hexValue(in[i + 2]) : -1;
            if (lo < 0 || (hi | lo) == 0)
                return false;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '\0') {
            return false;
        } else {
            out += c;
        }
    }
    return true;
}

bool isFormType(const char* type)
{
    static const char form[] = "application/x-www-form-urlencoded";
    if (!type || strncasecmp(type, form, sizeof form - 1) != 0)
        return false;
    char after = type[sizeof form - 1];
    return after == '\0' || after == ';' || after == ' ' || after == '\t';
}

}  // namespace

namespace tvrhttp::auth {

bool formCredentials(http_request_t* rq, std::string_view form, std::string& user, std::string& password)
{
    if (http_requestMethod(rq) != HTTP_METHOD_POST || !isFormType(http_requestHeaderValue(rq, "Content-Type"))) {
        HT_NOTICE(zone::auth, "login form expected (POST, application/x-www-form-urlencoded)");
        return false;
    }
    bool haveUser = false, havePassword = false;
    std::string value;
    while (!form.empty()) {
        size_t amp = form.find('&');
        std::string_view field = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        size_t eq = field.find('=');
        std::string_view name = field.substr(0, eq);
        bool isUser = name == "username", isPassword = name == "password";
        if (!isUser && !isPassword)
            continue;
        // Two of a field would leave two readings of one login.
        if ((isUser && haveUser) || (isPassword && havePassword) || eq == std::string_view::npos ||
            !decodeField(field.substr(eq + 1), value)) {
            HT_NOTICE(zone::auth, "login form refused");
            explicit_bzero(value.data(), value.size());
            return false;
        }
        (isUser ? user : password).swap(value);
        (isUser ? haveUser : havePassword) = true;
    }
    explicit_bzero(value.data(), value.size());
    if (!haveUser)
        HT_NOTICE(zone::auth, "no username");
    else if (!havePassword)
        HT_NOTICE(zone::auth, "no password");
    return haveUser && havePassword;
}

}  // namespace tvrhttp::auth

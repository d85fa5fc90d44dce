#include <dmbus/utils/error.h>
#include <dmbus/utils/uri.h>

#include <stdlib.h>
#include <string.h>

#include <string_view>

namespace {

using std::string_view;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all(string_view s, bool (*ok)(char))
{
    for (char c : s) {
        if (!ok(c))
            return false;
    }
    return true;
}

bool schemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool hostChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; }
bool ipv6Char(char c) { return isHex(c) || c == ':' || c == '.'; }
// Rejects control characters and DEL; bytes at or above 0x80 count as printable.
bool printable(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }

// Views into the text given to split, valid only while that text lives; hasPath tells an absent
// path from the rest.
struct parts {
    string_view scheme, host, port, path;
    bool hasPath = false;
};

// A socket path or port in braces or brackets; rest moves past the closer.
bool bracketed(string_view& rest, string_view& out)
{
    // The caller has already checked that rest starts with '{' or '['. Trace: rest "{/tmp/s}/x"
    // gives out "/tmp/s" and leaves rest as "/x".
    char closer = rest[0] == '{' ? '}' : ']';
    size_t end = rest.find(closer);
    // end == 1 means the brackets are empty, as in "{}", and that is rejected.
    if (end == string_view::npos || end == 1)
        return false;
    out = rest.substr(1, end - 1);
    rest.remove_prefix(end + 1);
    return true;
}

bool split(string_view text, parts& p)
{
    if (!all(text, printable))
        return false;
    size_t sep = text.find("://");
    // sep == 0 means an empty scheme, as in "://h:1".
    if (sep == string_view::npos || sep == 0)
        return false;
    p.scheme = text.substr(0, sep);
    // The scheme must start with a letter and then use only letters, digits, '+', '-' and '.'.
    if (!isAlpha(p.scheme[0]) || !all(p.scheme, schemeChar))
        return false;
    string_view rest = text.substr(sep + 3);

    bool ipv6 = !rest.empty() && rest[0] == '[';
    if (ipv6) {
        size_t end = rest.find(']');
        if (end == string_view::npos)
            return false;
        // The host is taken without its brackets. For "[::1]:80" the host is "::1", and the
        // required colon tells it apart from a bracketed name. An empty "[]" fails that colon
        // check.
        p.host = rest.substr(1, end - 1);
        if (p.host.find(':') == string_view::npos || !all(p.host, ipv6Char))
            return false;
        rest.remove_prefix(end + 1);
    } else {
        size_t end = rest.find(':');
        if (end == string_view::npos)
            return false;
        p.host = rest.substr(0, end);
        if (p.host.empty() || !all(p.host, hostChar))
            return false;
        // Only the host is removed; the colon stays, so the single check below handles both host
        // forms.
        rest.remove_prefix(end);
    }
    if (rest.empty() || rest[0] != ':')
        return false;
    rest.remove_prefix(1);

    // "ipc" is special only when written unbracketed; "[ipc]" would fail the IPv6 check anyway.
    bool ipc = !ipv6 && p.host == "ipc";
    if (!rest.empty() && (rest[0] == '{' || rest[0] == '[')) {
        if (!bracketed(rest, p.port))
            return false;
    } else {
        if (ipc)
            return false;
        size_t end = rest.find('/');
        // The port runs up to the first '/' or to the end of the text.
        p.port = rest.substr(0, end == string_view::npos ? rest.size() : end);
        rest.remove_prefix(p.port.size());
    }
    if (!ipc) {
        // Limiting the port to 5 digits keeps the loop below from overflowing. Leading zeros are
        // accepted, so "00080" reads as 80, while "70000" passes this check and fails the range
        // check.
        if (p.port.empty() || p.port.size() > 5 || !all(p.port, isDigit))
            return false;
        unsigned long value = 0;
        for (char c : p.port)
            value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535)
            return false;
    }

    if (!rest.empty()) {
        // Anything left after the port must be a path, so a closing brace followed by text other
        // than '/' is rejected.
        if (rest[0] != '/')
            return false;
        p.path = rest;
        p.hasPath = true;
    }
    return true;
}

// Copies the piece into a malloc'd, terminated string. On failure it clears ok but does not stop,
// so the caller checks once after all copies.
char* copy(string_view s, bool& ok)
{
    char* out = strndup(s.data(), s.size());
    if (!out)
        ok = false;
    return out;
}

} // namespace

extern "C" {

void uri_destroy(uri_t* uri)
{
    if (!uri)
        return;
    free(uri->scheme);
    free(uri->host);
    free(uri->port);
    free(uri->path);
    free(uri);
}

uri_t* uri_parse(const char* text)
{
    if (!text) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    parts p;
    if (!split(text, p)) {
        dmbus_error = dmbus_error_invalid_uri;
        return nullptr;
    }
    // calloc leaves every field null, so path stays null when there is none and uri_destroy can
    // free the fields on any partial failure.
    auto* uri = static_cast<uri_t*>(calloc(1, sizeof(uri_t)));
    if (!uri) {
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    bool ok = true;
    uri->scheme = copy(p.scheme, ok);
    uri->host = copy(p.host, ok);
    uri->port = copy(p.port, ok);
    if (p.hasPath)
        uri->path = copy(p.path, ok);
    if (!ok) {
        uri_destroy(uri);
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    return uri;
}

// Shared body of the getters, reading the chosen field through a pointer to member. A null result
// with no error set means the field is absent, which happens only for the path.
static const char* member(const uri_t* uri, char* uri_t::*field)
{
    if (!uri) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return uri->*field;
}

const char* uri_getScheme(const uri_t* uri) { return member(uri, &uri_t::scheme); }
const char* uri_getHost(const uri_t* uri) { return member(uri, &uri_t::host); }
const char* uri_getPort(const uri_t* uri) { return member(uri, &uri_t::port); }
const char* uri_getPath(const uri_t* uri) { return member(uri, &uri_t::path); }

} // extern "C"

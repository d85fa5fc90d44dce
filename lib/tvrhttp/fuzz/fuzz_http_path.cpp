// libFuzzer entry: any bytes as a request target, for its canonical path.
// A path-only target must be accepted exactly when a plain model (decode,
// then a stack of segments) accepts it, with the same path; every accepted
// path starts with '/', holds no empty, "." or ".." segment, and reads the
// same when its serialized form is parsed again.
#include "message/chars.h"

#include <tvrhttp/uri.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tvrhttp;

namespace {

// The model: false when the target is refused.
bool model(const std::string& target, std::string& path)
{
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f)
            return false;
    std::string raw = target.substr(0, target.find('?'));
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        int hi = i + 1 < raw.size() ? chars::hexValue(raw[i + 1]) : -1;
        int lo = i + 2 < raw.size() ? chars::hexValue(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        decoded += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    // Split at every '/' after the first: a name stays, "." and "" go,
    // ".." takes the name before it. The path ends with '/' unless its last
    // segment was a name.
    std::vector<std::string> segments;
    std::string seg;
    for (size_t i = 1; i <= decoded.size(); ++i) {
        if (i < decoded.size() && decoded[i] != '/') {
            seg += decoded[i];
            continue;
        }
        if (seg == "..") {
            if (segments.empty())
                return false;
            segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        if (i < decoded.size())
            seg.clear();
    }
    bool lastIsName = !seg.empty() && seg != "." && seg != "..";
    path = "/";
    for (size_t i = 0; i < segments.size(); ++i)
        path += segments[i] + (i + 1 < segments.size() || !lastIsName ? "/" : "");
    return true;
}

[[noreturn]] void fail(const char* what, const std::string& target, const std::string& path)
{
    fprintf(stderr, "%s: [%s] -> [%s]\n", what, target.c_str(), path.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string target(reinterpret_cast<const char*>(data), size);
    if (target.find('\0') != std::string::npos)
        return 0;
    std::string text = target;
    http_uri_t uri{};
    bool accepted = http_uriParse(&uri, text.data()) == 0;
    std::string path = accepted ? uri.path : "";
    if (!target.empty() && target[0] == '/') {
        std::string expected;
        bool ok = model(target, expected);
        if (ok != accepted)
            fail(accepted ? "accepted against the model" : "refused against the model", target, expected);
        if (ok && expected != path)
            fail("path differs from the model", target, path + " / " + expected);
    }
    if (!accepted)
        return 0;
    if (path.empty() || path[0] != '/')
        fail("path does not start with '/'", target, path);
    for (size_t at = 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        std::string seg = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (seg == "." || seg == ".." || (seg.empty() && slash != std::string::npos))
            fail("segment left in the path", target, path);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    char* wire = http_uriSerialize(&uri);
    if (!wire)
        abort();
    std::string again = wire;
    free(wire);
    http_uri_t second{};
    if (http_uriParse(&second, again.data()) != 0 || path != second.path)
        fail("serialized path does not read the same", target, path);
    http_uriResetParameterIterator(&second);
    http_uriResetParameterIterator(&uri);
    return 0;
}

// The example server's command line.
#include "app.h"

#include <cmdline.h>
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Prints the help to out: stdout for --help, stderr after a bad command line. The defaults come
// from the library's constants, passed in the order of the %d and %llu conversions, so a new line
// with a default needs its argument at the matching place.
void usage(FILE* out)
{
    fprintf(out,
            "Usage: tvrhttpd [options]\n"
            "  -l, --listen HOST:PORT     address to listen on (default 127.0.0.1:8080; port 0 picks one)\n"
            "  -d, --root DIR             serve static files from DIR\n"
            "  -u, --upload DIR           store files posted to /upload (multipart) in DIR\n"
            "  -p, --proxy PREFIX=TARGET  forward requests under PREFIX to TARGET\n"
            "                             (HOST:PORT, or ipc:PATH for a local socket)\n"
            "      --login                POST /login (form: username, password) opens a session (cookie),\n"
            "                             POST /logout ends it; UserManagement.authenticate on the\n"
            "                             system bus decides\n"
            "      --protect PREFIX       paths under PREFIX need a session or Basic credentials\n"
            "      --login-delay MS       wait after a failed login, doubled with each further one\n"
            "                             per client and per user (default 1000, at most 30 times that)\n"
            "      --login-records N      failure records of logins (default 4096)\n"
            "      --device-key FILE      key of the device tokens, made on first start (default\n"
            "                             /var/lib/tvrhttpd/keys/device.key); removing it revokes them\n"
            "  -v, --trace LEVEL          trace level on stderr (0-500, default 200)\n"
            "      --max-connections N    open connections; at the limit an idle, slow or stalled one,\n"
            "                             else the slowest transfer, gives way to a new client, else it\n"
            "                             gets 503 (default %d)\n"
            "      --max-address-connections N  open connections of one client address (IPv6: its /64);\n"
            "                             past them one of its own gives way, else 503 (default %d)\n"
            "      --header-timeout MS    time for a request head (default %d)\n"
            "      --idle-timeout MS      wait for a request on an open connection (default %d)\n"
            "      --stop-timeout MS      time busy connections get after a stop (default %d)\n"
            "      --write-idle-timeout MS  time a reply waits for its client to take any of it (default %d)\n"
            "      --body-timeout MS      wait for more of a request body; a body that stalls gets 408 (default %d)\n"
            "      --body-min-rate BYTES  bytes a second a request body must come at, over each rate window\n"
            "                             (default %d)\n"
            "      --rate-window MS       window of the body rate and of the slowest transfers (default %d)\n"
            "      --wait-share PERCENT   share of the connections that proxied exchanges and login checks\n"
            "                             waiting for their answer may hold (a quarter of it for login\n"
            "                             checks); beyond it they get 503 (default %d)\n"
            "      --address-wait-share PERCENT  part of each kind's room one client address may hold\n"
            "                             (default %d)\n"
            "      --max-head BYTES       size of a request head at most (default 65536)\n"
            "      --max-body BYTES       size of a request body at most, larger ones get 413 (default %llu)\n"
            "      --proxy-buffer BYTES   bytes waiting for either side of a proxied exchange (default %d)\n"
            "      --proxy-timeout MS     wait for a proxied target's reply or its next part (default %d)\n"
            "  -h, --help                 this text\n",
            HTTP_SERVER_DEFAULT_MAX_CONNECTIONS, HTTP_SERVER_DEFAULT_MAX_ADDRESS_CONNECTIONS,
            HTTP_SERVER_DEFAULT_HEADER_TIMEOUT, HTTP_SERVER_DEFAULT_IDLE_TIMEOUT, HTTP_SERVER_DEFAULT_STOP_TIMEOUT,
            HTTP_SERVER_DEFAULT_WRITE_IDLE_TIMEOUT, HTTP_SERVER_DEFAULT_BODY_TIMEOUT,
            HTTP_SERVER_DEFAULT_BODY_MIN_RATE, HTTP_SERVER_DEFAULT_RATE_WINDOW, HTTP_SERVER_DEFAULT_WAIT_SHARE,
            HTTP_SERVER_DEFAULT_WAIT_ADDRESS_SHARE, HTTP_SERVER_DEFAULT_MAX_BODY_SIZE,
            HTTP_PROXY_DEFAULT_MAX_BUFFERED, HTTP_PROXY_DEFAULT_UPSTREAM_TIMEOUT);
}

// Passes 0 and max to cmdline_number as bounds and stores the result in out; false if
// cmdline_number refuses the text. A max above LLONG_MAX is clamped, so a 64-bit ULONG_MAX becomes
// LLONG_MAX. Lower bounds such as v > 0 or v >= 256 are checked by the callers.
bool number(const char* text, unsigned long max, unsigned long& out)
{
    long long v = 0;
    // unsigned long is 32 bits on the gateway: bounded without comparing it
    // with what only a 64-bit one reaches.
    if (!cmdline_number(text, 0, static_cast<long long>(std::min<unsigned long long>(max, LLONG_MAX)), &v))
        return false;
    // v lies within 0..max and max is an unsigned long, so the conversion keeps the value.
    out = static_cast<unsigned long>(v);
    return true;
}

// HOST:PORT with an address that resolves and a port number (0, where
// the kernel picks one, only for the listen address).
bool splitHostPort(const std::string& text, std::string& host, std::string& port, bool zeroPicksOne = false)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // zeroPicksOne passes on to cmdline_port. Only the listen address (-l) sets it.
    return cmdline_address(host.c_str()) && cmdline_port(port.c_str(), zeroPicksOne, nullptr);
}

// The options without a letter.
enum { maxConn = 256, headerTo, idleTo, stopTo, maxHead, proxyBuf, login, protect, maxBody, loginDelay, writeIdleTo,
       // The values start at 256, above any char getopt_long returns for a short option, so they
       // cannot clash with 'l', 'd' and the rest.
       proxyTo, bodyTo, bodyRate, waitShare, maxAddressConn, addressWaitShare, rateWindow, loginRecords, deviceKey };

// What each option that takes a value expects, for the one line a bad
// value gets.
const char* expected(int c)
{
    // Options share a text when they share a range. Each range written here matches the bound
    // parseOptions checks (maxHead's 16777216 is 1u << 24, 1073741824 is 1u << 30), so a changed
    // bound needs its text changed too.
    switch (c) {
    case maxConn:
    case maxAddressConn: return "a number of connections from 1 to 1000000";
    case headerTo:
    case idleTo:
    case stopTo:
    case writeIdleTo:
    case bodyTo:
    case proxyTo:
    case rateWindow: return "milliseconds from 1 to 86400000";
    case bodyRate: return "bytes a second from 1 to 1073741824";
    case waitShare:
    case addressWaitShare: return "a percentage from 1 to 100";
    case maxHead: return "bytes from 256 to 16777216";
    case maxBody: return "bytes, a whole number from 1";
    case proxyBuf: return "bytes from 1 to 1073741824";
    case loginDelay: return "milliseconds from 1 to 600000";
    case loginRecords: return "a number of records from 16 to 1000000";
    case deviceKey: return "a file name";
    case protect: return "a path prefix such as /private";
    case 'l': return "HOST:PORT, an address that resolves and a port from 0 to 65535";
    case 'd': return "an existing directory";
    case 'u': return "an existing directory";
    case 'p': return "PREFIX=HOST:PORT or PREFIX=ipc:PATH, the prefix starting with /";
    case 'v': return "a trace level from 0 to 500";
    default: return "see --help";
    }
}

// Fills route from PREFIX=TARGET. The prefix must start with '/' and runs up to the first '='; it
// is canonicalized later, in main. "ipc:PATH" keeps host "ipc" and PATH as the port:
// "/api=ipc:/run/x.sock" gives "/api", "ipc", "/run/x.sock", and an empty PATH is refused. Any
// other target goes through splitHostPort with no zero port.
bool proxyRoute(const char* text, ProxyRoute& route)
{
    const char* eq = strchr(text, '=');
    if (!eq || text[0] != '/')
        return false;
    route.prefix.assign(text, eq);
    std::string target = eq + 1;
    if (target.rfind("ipc:", 0) == 0) {
        route.host = "ipc";
        route.port = target.substr(4);
        return !route.port.empty();
    }
    return splitHostPort(target, route.host, route.port);
}

// "-l" for an option with a letter, "--max-body" for a long one only.
std::string optionName(const option* table, int c)
{
    // Names c as the user would type it. A letter below 256 gives "-" plus the letter, so --listen
    // (val 'l') shows as "-l"; a long-only value such as maxBody gives "--max-body". Returns "?"
    // when c is not in the table.
    for (const option* o = table; o->name; ++o)
        if (o->val == c)
            return c < 256 && isalpha(c) ? std::string("-") + char(c) : std::string("--") + o->name;
    return "?";
}

}  // namespace

// Returns true, with status 0, only when every option is valid. It returns false with status 0
// after --help and 2 otherwise, and main exits with that status. Fields are written as options
// come, so a repeated option overwrites the earlier value, except -p, which appends a route each
// time.
bool parseOptions(int argc, char** argv, Options& o, int& status)
{
    // The final all-null entry ends both getopt_long's scan and the loop in optionName.
    static const option longOptions[] = {
        {"listen", required_argument, nullptr, 'l'},   {"root", required_argument, nullptr, 'd'},
        {"upload", required_argument, nullptr, 'u'},   {"proxy", required_argument, nullptr, 'p'},
        {"trace", required_argument, nullptr, 'v'},    {"help", no_argument, nullptr, 'h'},
        {"max-connections", required_argument, nullptr, maxConn},
        {"header-timeout", required_argument, nullptr, headerTo},
        {"idle-timeout", required_argument, nullptr, idleTo},
        {"stop-timeout", required_argument, nullptr, stopTo},
        {"max-head", required_argument, nullptr, maxHead},
        {"max-body", required_argument, nullptr, maxBody},
        {"proxy-buffer", required_argument, nullptr, proxyBuf},
        {"write-idle-timeout", required_argument, nullptr, writeIdleTo},
        {"proxy-timeout", required_argument, nullptr, proxyTo},
        {"body-timeout", required_argument, nullptr, bodyTo},
        {"body-min-rate", required_argument, nullptr, bodyRate},
        {"wait-share", required_argument, nullptr, waitShare},
        {"max-address-connections", required_argument, nullptr, maxAddressConn},
        {"address-wait-share", required_argument, nullptr, addressWaitShare},
        {"rate-window", required_argument, nullptr, rateWindow},
        {"login", no_argument, nullptr, login},
        {"protect", required_argument, nullptr, protect},
        {"login-delay", required_argument, nullptr, loginDelay},
        {"login-records", required_argument, nullptr, loginRecords},
        {"device-key", required_argument, nullptr, deviceKey},
        {nullptr, 0, nullptr, 0},
    };
    // Starting at 2 makes every early return below report a bad command line; only --help and full
    // success set 0.
    status = 2;
    int c;
    // The letters followed by ':' take a value. Options without a letter are reached only by their
    // long names.
    while ((c = getopt_long(argc, argv, "l:d:u:p:v:h", longOptions, nullptr)) != -1) {
        // Reset for each option, so a value or verdict from the previous one is never reused.
        unsigned long v = 0;
        bool ok = true;
        switch (c) {
        case 'l': ok = splitHostPort(optarg, o.host, o.port, true); break;
        // The path is stored even when it is not an existing directory; ok is false then, and
        // parsing ends before the path is used.
        case 'd': ok = cmdline_directory(optarg); o.docRoot = optarg; break;
        case 'u': ok = cmdline_directory(optarg); o.uploadDir = optarg; break;
        case 'p': {
            ProxyRoute route;
            ok = proxyRoute(optarg, route);
            if (ok)
                o.proxies.push_back(route);
            break;
        }
        // No lower check: trace level 0 is accepted.
        case 'v': ok = number(optarg, 500, v); o.traceLevel = static_cast<int>(v); break;
        // Returns false so main exits at once, but with status 0.
        case 'h': usage(stdout); status = 0; return false;
        case maxConn: ok = number(optarg, 1000000, v) && v > 0; o.maxConnections = static_cast<int>(v); break;
        case headerTo: ok = number(optarg, 86400000, v) && v > 0; o.headerTimeout = static_cast<unsigned>(v); break;
        case idleTo: ok = number(optarg, 86400000, v) && v > 0; o.idleTimeout = static_cast<unsigned>(v); break;
        case stopTo: ok = number(optarg, 86400000, v) && v > 0; o.stopTimeout = static_cast<unsigned>(v); break;
        case writeIdleTo:
            ok = number(optarg, 86400000, v) && v > 0;
            o.writeIdleTimeout = static_cast<unsigned>(v);
            break;
        case proxyTo: ok = number(optarg, 86400000, v) && v > 0; o.proxyTimeout = static_cast<unsigned>(v); break;
        case bodyTo: ok = number(optarg, 86400000, v) && v > 0; o.bodyTimeout = static_cast<unsigned>(v); break;
        case bodyRate: ok = number(optarg, 1u << 30, v) && v > 0; o.bodyMinRate = static_cast<unsigned>(v); break;
        case waitShare: ok = number(optarg, 100, v) && v > 0; o.waitShare = static_cast<unsigned>(v); break;
        case maxAddressConn:
            ok = number(optarg, 1000000, v) && v > 0;
            o.maxAddressConnections = static_cast<int>(v);
            break;
        case addressWaitShare:
            ok = number(optarg, 100, v) && v > 0;
            o.addressWaitShare = static_cast<unsigned>(v);
            break;
        case rateWindow: ok = number(optarg, 86400000, v) && v > 0; o.rateWindow = static_cast<unsigned>(v); break;
        // Accepts 256..16777216; main later passes it to http_msgHeadLimitsSet.
        case maxHead: ok = number(optarg, 1u << 24, v) && v >= 256; o.maxHead = v; break;
        case loginDelay:
            ok = number(optarg, 600000, v) && v > 0;
            o.loginDelay = static_cast<unsigned>(v);
            // The cap is 30 times the delay: --login-delay 1000 gives 30000. With v at most 600000
            // the product, at most 18000000, fits an unsigned.
            o.loginDelayMax = static_cast<unsigned>(v) * 30;
            break;
        case loginRecords:
            ok = number(optarg, 1000000, v) && v >= 16;
            o.loginRecords = static_cast<unsigned>(v);
            break;
        // Only an empty name is refused; the file is not opened here.
        case deviceKey: ok = optarg[0] != '\0'; o.deviceKey = optarg; break;
        // With a 64-bit unsigned long, number clamps the bound to LLONG_MAX; with a 32-bit one,
        // the whole ULONG_MAX range is allowed.
        case maxBody: ok = number(optarg, ULONG_MAX, v) && v > 0; o.maxBody = v; break;
        case proxyBuf: ok = number(optarg, 1u << 30, v) && v > 0; o.proxyBuffer = v; break;
        case login: o.login = true; break;
        // The prefix must start with '/' and hold more than the slash, so "/" alone is refused.
        // canonicalPrefix in main rewrites it later.
        case protect: ok = optarg[0] == '/' && optarg[1] != '\0'; o.protectedPrefix = optarg; break;
        // getopt_long returns '?' for an unknown option or a missing value, after printing its own
        // message.
        default: ok = false; break;
        }
        // A bad value of an option that takes one gets the single-line message naming the option
        // and what it expects. The '?' cases fall through to the full usage text.
        if (!ok && c != '?' && optarg) {
            cmdline_badValue("tvrhttpd", optionName(longOptions, c).c_str(), optarg, expected(c));
            return false;
        }
        if (!ok) {
            usage(stderr);
            return false;
        }
    }
    // Positional arguments are not used; the first one left after the options is reported.
    if (optind != argc) {
        fprintf(stderr, "tvrhttpd: unexpected argument: %s\n", argv[optind]);
        usage(stderr);
        return false;
    }
    // Checked after all options are read, so --protect without --login is refused whatever order
    // they came in.
    if (!o.protectedPrefix.empty() && !o.login) {
        fprintf(stderr, "tvrhttpd: --protect needs --login\n");
        usage(stderr);
        return false;
    }
    status = 0;
    return true;
}

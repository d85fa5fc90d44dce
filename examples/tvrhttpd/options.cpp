// The example server's command line.
#include "app.h"

#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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
            "  -v, --trace LEVEL          trace level on stderr (0-500, default 200)\n"
            "      --max-connections N    open connections; at the limit an idle, slow or stalled one\n"
            "                             gives way to a new client, else it gets 503 (default %d)\n"
            "      --header-timeout MS    time for a request head (default %d)\n"
            "      --idle-timeout MS      wait for a request or more of its body (default %d)\n"
            "      --stop-timeout MS      time busy connections get after a stop (default %d)\n"
            "      --write-idle-timeout MS  time a reply waits for its client to take any of it (default %d)\n"
            "      --max-head BYTES       size of a request head at most (default 65536)\n"
            "      --max-body BYTES       size of a request body at most, larger ones get 413 (default %llu)\n"
            "      --proxy-buffer BYTES   bytes waiting for either side of a proxied exchange (default %d)\n"
            "      --proxy-timeout MS     wait for a proxied target's reply or its next part (default %d)\n"
            "  -h, --help                 this text\n",
            HTTP_SERVER_DEFAULT_MAX_CONNECTIONS, HTTP_SERVER_DEFAULT_HEADER_TIMEOUT, HTTP_SERVER_DEFAULT_IDLE_TIMEOUT,
            HTTP_SERVER_DEFAULT_STOP_TIMEOUT, HTTP_SERVER_DEFAULT_WRITE_IDLE_TIMEOUT, HTTP_SERVER_DEFAULT_MAX_BODY_SIZE,
            HTTP_PROXY_DEFAULT_MAX_BUFFERED, HTTP_PROXY_DEFAULT_UPSTREAM_TIMEOUT);
}

bool number(const char* text, unsigned long max, unsigned long& out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || !end || *end || end == text || text[0] == '-' || v > max)
        return false;
    out = v;
    return true;
}

bool splitHostPort(const std::string& text, std::string& host, std::string& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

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

}  // namespace

bool parseOptions(int argc, char** argv, Options& o, int& status)
{
    enum { maxConn = 256, headerTo, idleTo, stopTo, maxHead, proxyBuf, login, protect, maxBody, loginDelay, writeIdleTo,
           proxyTo };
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
        {"login", no_argument, nullptr, login},
        {"protect", required_argument, nullptr, protect},
        {"login-delay", required_argument, nullptr, loginDelay},
        {nullptr, 0, nullptr, 0},
    };
    status = 2;
    int c;
    while ((c = getopt_long(argc, argv, "l:d:u:p:v:h", longOptions, nullptr)) != -1) {
        unsigned long v = 0;
        bool ok = true;
        switch (c) {
        case 'l': ok = splitHostPort(optarg, o.host, o.port); break;
        case 'd': o.docRoot = optarg; break;
        case 'u': o.uploadDir = optarg; break;
        case 'p': {
            ProxyRoute route;
            ok = proxyRoute(optarg, route);
            if (ok)
                o.proxies.push_back(route);
            break;
        }
        case 'v': ok = number(optarg, 500, v); o.traceLevel = static_cast<int>(v); break;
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
        case maxHead: ok = number(optarg, 1u << 24, v) && v >= 256; o.maxHead = v; break;
        case loginDelay:
            ok = number(optarg, 600000, v) && v > 0;
            o.loginDelay = static_cast<unsigned>(v);
            o.loginDelayMax = static_cast<unsigned>(v) * 30;
            break;
        case maxBody: ok = number(optarg, ULONG_MAX, v) && v > 0; o.maxBody = v; break;
        case proxyBuf: ok = number(optarg, 1u << 30, v) && v > 0; o.proxyBuffer = v; break;
        case login: o.login = true; break;
        case protect: ok = optarg[0] == '/' && optarg[1] != '\0'; o.protectedPrefix = optarg; break;
        default: ok = false; break;
        }
        if (!ok) {
            if (c != '?')
                fprintf(stderr, "tvrhttpd: bad value for option: %s\n", optarg ? optarg : "");
            usage(stderr);
            return false;
        }
    }
    if (optind != argc) {
        fprintf(stderr, "tvrhttpd: unexpected argument: %s\n", argv[optind]);
        usage(stderr);
        return false;
    }
    if (!o.protectedPrefix.empty() && !o.login) {
        fprintf(stderr, "tvrhttpd: --protect needs --login\n");
        usage(stderr);
        return false;
    }
    status = 0;
    return true;
}

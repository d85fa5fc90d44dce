#ifndef DMBUS_CLIENT_TESTS_MODULE_LOG_HPP
#define DMBUS_CLIENT_TESTS_MODULE_LOG_HPP

/* Test modules write what happens to them into the file named by their
 * first pass-on argument, one line per event, prefixed with their tag. */

#include <cstdio>
#include <string>

#define MODULE_API extern "C" __attribute__((visibility("default")))

namespace module_log {

inline std::string& path()
{
    static std::string p;
    return p;
}

inline void line(const std::string& text)
{
    if (path().empty()) {
        return;
    }
    if (FILE* f = std::fopen(path().c_str(), "a")) {
        std::fprintf(f, "%s %s\n", MODULE_TAG, text.c_str());
        std::fclose(f);
    }
}

inline void open(int argc, char** argv)
{
    if (argc > 0 && argv && argv[0]) {
        path() = argv[0];
    }
}

} // namespace module_log

#endif

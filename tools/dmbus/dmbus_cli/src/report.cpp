/*
 * Writes the tool's messages to standard error through cmdline_complain, flushing standard output
 * first. say formats into a 1024-byte buffer, so vsnprintf cuts a longer message short.
 * say_bus_error and say_error_items phrase bus errors on top of say, and shown quotes values for
 * messages.
 */
#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cmdline.h>

#include "printable.h"

const char* program_name = "dmbus_cli";

void say(const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    /* After what was printed, so a shared terminal shows both in order. */
    fflush(stdout);
    cmdline_complain(program_name, "%s", text);
}

std::string shown(const std::string& value)
{
    constexpr size_t longest = 64;
    if (value.size() <= longest) {
        return "'" + printable(value.c_str()) + "'";
    }
    // A 100-byte value shows its first 64 bytes followed by "..." inside the quotes.
    return "'" + printable(value.substr(0, longest).c_str()) + "...'";
}

void say_bus_error(const char* verb, const std::string& path, const char* description, const char* info)
{
    /* The info often repeats the path the request named. */
    if (info && *info && path != info) {
        // An info equal to the path, or empty, would only repeat the message, so it is left out.
        say("%s %s: %s (%s)", verb, path.c_str(), description, info);
    } else {
        say("%s %s: %s", verb, path.c_str(), description);
    }
}

unsigned say_error_items(const char* verb, const std::string& path, reply_t* reply)
{
    // The count lets a caller tell whether anything was said, and add its own message when nothing
    // was.
    unsigned count = 0;
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) != reply_type_error) {
            continue;
        }
        count++;
        say_bus_error(verb, path, reply_item_errorDescription(item), reply_item_errorInfo(item));
    }
    return count;
}

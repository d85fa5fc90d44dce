#include "printable.h"

#include <stdio.h>
#include <string.h>

namespace {

/* Calls put(bytes, length) with the shown form of the text, in runs: the
 * bytes that pass unchanged go in one call, a control character in one. */
template <typename Put>
void showText(const char* text, Put put)
{
    if (!text)
        return;
    const char* run = text;
    for (const char* p = text;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c != 0 && !((c < 0x20 && c != '\t') || c == 0x7F))
            continue;
        if (p > run)
            put(run, static_cast<size_t>(p - run));
        if (c == 0)
            return;
        if (c == '\n') {
            put("\\n", 2);
        } else if (c == '\r') {
            put("\\r", 2);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            put(hex, 4);
        }
        run = p + 1;
    }
}

} // namespace

std::string printable(const char* text)
{
    std::string out;
    showText(text, [&out](const char* bytes, size_t length) { out.append(bytes, length); });
    return out;
}

void printPrintable(FILE* out, const char* text)
{
    showText(text, [out](const char* bytes, size_t length) { fwrite(bytes, 1, length, out); });
}

std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

/*
 * Turns text into a form a terminal can show. The two printable functions hand the text to
 * cmdline_showText with a sink callback: one appends each piece to a string and the other writes
 * each piece to a stream. quoted does its own escaping, one byte at a time.
 */
#include "printable.h"

#include <cmdline.h>

#include <stdio.h>
#include <string.h>

std::string printable(const char* text)
{
    std::string out;
    // The lambda captures nothing, so it converts to a plain callback pointer, and the string
    // reaches it through the void* argument.
    cmdline_showText(
        text, [](const char* bytes, size_t length, void* arg) { static_cast<std::string*>(arg)->append(bytes, length); },
        &out);
    return out;
}

void printPrintable(FILE* out, const char* text)
{
    cmdline_showText(
        text, [](const char* bytes, size_t length, void* arg) { fwrite(bytes, 1, length, static_cast<FILE*>(arg)); },
        out);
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

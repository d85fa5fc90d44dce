/*
 * Expands command-line values that name a file or standard input into that input's bytes.
 * read_value_files walks the assignments in order and rewrites each @-value in place. read_value
 * opens the source, or takes standard input and leaves it open. read_all reads the source in 64
 * KiB chunks, up to the size of one bus message. Standard input can be named only once per call,
 * because the first value that names it takes all its bytes.
 */
#include "value_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <dmbus/dm/frame.h>

#include "printable.h"

namespace {

/* Every byte up to the end; false with the reason. */
bool read_all(int fd, std::string& out, std::string& why)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = strerror(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        // The check comes before the append, so nothing past the limit is ever held. With the
        // limit minus 10 bytes already read, a further read of 20 fails.
        if (out.size() + static_cast<size_t>(n) > DMBUS_WIRE_MAX_FRAME) {
            why = "more than a bus message holds (" + std::to_string(DMBUS_WIRE_MAX_FRAME) + " bytes)";
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool read_value(const std::string& source, std::string& value, std::string& why)
{
    bool standard_input = source == "-";
    int fd = standard_input ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    std::string bytes;
    bool ok = read_all(fd, bytes, why);
    // Standard input belongs to the process, so it stays open.
    if (!standard_input) {
        close(fd);
    }
    if (!ok) {
        return false;
    }
    if (bytes.find('\0') != std::string::npos) {
        why = "it holds a NUL byte, which no value can";
        return false;
    }
    // Only one line end is dropped: "a\n\n" becomes "a\n".
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.pop_back();
    }
    value = std::move(bytes);
    return true;
}

} // namespace

bool read_value_files(std::vector<assignment>& values, std::string& why)
{
    bool stdin_taken = false;
    for (assignment& a : values) {
        // "@" alone, and any value not starting with @, stays as typed.
        if (a.value.size() < 2 || a.value[0] != '@') {
            continue;
        }
        // "@@x" loses its first @ and becomes the literal "@x"; no file is read.
        if (a.value[1] == '@') {
            a.value.erase(0, 1);
            continue;
        }
        std::string source = a.value.substr(1);
        // The value is still the original text here, so the error names it as typed.
        if (source == "-" && stdin_taken) {
            why = a.name + "=@-: standard input gives one value only";
            return false;
        }
        stdin_taken = stdin_taken || source == "-";
        std::string reason;
        if (!read_value(source, a.value, reason)) {
            why = "cannot read " + a.name + "'s value from " +
                  (source == "-" ? std::string("standard input") : printable(source.c_str())) + ": " + reason;
            return false;
        }
    }
    return true;
}

/* dmbus_json [FILE...]: flattens JSON object dumps into "path" and
 * "path.name=value" lines. Failures go to stderr (and to the trace); the
 * exit status is 1 when any input failed. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <tvrtrace/tvrtrace.h>
#include <yajl/yajl_parse.h>

#include <json_feed.h>

#include "json_state.h"
#include "printable.h"

namespace {

unsigned char fileData[65536];

/* After the lines printed so far, so a shared terminal shows them in order. */
void reportError(const std::string& message)
{
    const char* text = message.c_str();
    fflush(stdout);
    TRACE_ERROR("%s", text);
    fputs(text, stderr);
    if (!*text || text[strlen(text) - 1] != '\n')
        fputc('\n', stderr);
}

/* One line: what was wrong and where, with the input there quoted and
 * escaped (the input may hold anything, escape sequences included). */
void reportParseError(yajl_handle handle, const parser_info_t& info, const jsonfeed::Feed& feed,
                      const std::string& source, bool atEnd)
{
    std::string text = source.empty() ? "" : printable(source.c_str()) + ": ";
    if (info.tooDeep) {
        text += "nesting deeper than " + std::to_string(DMBUS_JSON_MAX_DEPTH) + " levels";
    } else if (info.scalarRoot) {
        text += "not an object dump: the document is neither an object nor an array";
    } else if (feed.fault() == jsonfeed::Feed::Fault::noMemory) {
        text += "out of memory";
    } else {
        unsigned char* error = yajl_get_error(handle, 0, nullptr, 0);
        std::string what = error ? reinterpret_cast<const char*>(error) : "parse error";
        if (error)
            yajl_free_error(handle, error);
        while (!what.empty() && (what.back() == '\n' || what.back() == ' ' || what.back() == '.'))
            what.pop_back();
        // yajl's text is fixed; the input around the place is quoted.
        text += printable(what.c_str()) + " at byte " +
                std::to_string(atEnd ? feed.consumed() : feed.errorOffset());
        if (!atEnd && !feed.errorContext().empty())
            text += ", near " + quoted(feed.errorContext());
    }
    reportError(text.c_str());
}

} // namespace

/* Reads one stream to its end and prints its lines; 0 when the whole
 * stream was read and parsed, 1 otherwise. source names the file in
 * messages ("" for standard input). */
int parse_json_string(FILE* stream, const std::string& source)
{
    parser_info_t info;
    parser_info_initialize(&info);
    jsonfeed::Feed feed(true);
    info.feed = &feed;
    yajl_handle handle = yajl_alloc(&callbacks, nullptr, &info);
    if (!handle) {
        parser_info_cleanup(&info);
        reportError("failed to allocate yajl handle");
        return 1;
    }
    // The framework writes strings byte for byte, UTF-8 or not: no check,
    // so that every dump it writes reads.
    yajl_config(handle, yajl_allow_comments, 1);
    yajl_config(handle, yajl_dont_validate_strings, 1);

    int result = 0;
    bool sawText = false;  // anything but white space
    for (;;) {
        size_t count = fread(fileData, 1, sizeof(fileData) - 1, stream);
        if (count == 0) {
            if (!feof(stream)) {
                reportError((source.empty() ? "" : printable(source.c_str()) + ": ") + "error on file read.");
                result = 1;
                break;
            }
            // The end of the input: a cut document (a lone quotation mark
            // included) is reported; an empty input is not.
            yajl_status status = feed.finish(handle);
            bool atEnd = status == yajl_status_ok;
            if (status == yajl_status_ok)
                status = yajl_complete_parse(handle);
            if (status != yajl_status_ok && sawText) {
                reportParseError(handle, info, feed, source, atEnd);
                result = 1;
            }
            break;
        }
        fileData[count] = '\0';
        sawText = sawText || std::strspn(reinterpret_cast<char*>(fileData), " \t\r\n") < count;
        if (feed.feed(handle, fileData, count) != yajl_status_ok) {
            // One report per stream: the handle stays in error from here on.
            reportParseError(handle, info, feed, source, false);
            result = 1;
            break;
        }
        if (ferror(stdout))
            break;  // nobody takes the lines any more; main reports it
    }
    yajl_free(handle);
    parser_info_cleanup(&info);
    return result;
}

/* Lines that never reached their reader are a failure of the run. */
int finish(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int err = errno;
        TRACE_ERROR("write error: %s", strerror(err));
        fprintf(stderr, "write error: %s\n", strerror(err));
        return 1;
    }
    return status;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return finish(parse_json_string(stdin, ""));
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        FILE* stream = fopen(argv[i], "r");
        if (!stream) {
            int err = errno;
            fflush(stdout);
            std::string name = printable(argv[i]);
            TRACE_ERROR("Failed to open %s: %s", name.c_str(), strerror(err));
            fprintf(stderr, "Failed to open %s: %s\n", name.c_str(), strerror(err));
            status = 1;
            continue;
        }
        if (parse_json_string(stream, argv[i]) != 0)
            status = 1;
        fclose(stream);
        if (ferror(stdout))
            break;
    }
    return finish(status);
}

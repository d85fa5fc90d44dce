/* dmbus_json [FILE...]: flattens JSON object dumps into "path" and
 * "path.name=value" lines. Failures go to stderr (and to the trace); the
 * exit status is 1 when any input failed. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <tvrtrace/tvrtrace.h>
#include <yajl/yajl_parse.h>

#include "json_state.h"

namespace {

unsigned char fileData[65536];

/* After the lines printed so far, so a shared terminal shows them in order. */
void reportError(const char* text)
{
    fflush(stdout);
    TRACE_ERROR("%s", text);
    fputs(text, stderr);
    if (!*text || text[strlen(text) - 1] != '\n')
        fputc('\n', stderr);
}

/* yajl's error text; verbose (with the place in the chunk) when there is
 * a chunk to show. */
void reportYajlError(yajl_handle handle, const parser_info_t& info, const unsigned char* chunk,
                     size_t length)
{
    if (info.tooDeep) {
        std::string text = "nesting deeper than " + std::to_string(DMBUS_JSON_MAX_DEPTH) + " levels";
        reportError(text.c_str());
        return;
    }
    if (info.scalarRoot) {
        reportError("not an object dump: the document is neither an object nor an array");
        return;
    }
    unsigned char* error = yajl_get_error(handle, length > 0 ? 1 : 0, chunk, length);
    reportError(error ? reinterpret_cast<const char*>(error) : "parse error");
    if (error)
        yajl_free_error(handle, error);
}

} // namespace

/* Reads one stream to its end and prints its lines; 0 when the whole
 * stream was read and parsed, 1 otherwise. */
int parse_json_string(FILE* stream)
{
    parser_info_t info;
    parser_info_initialize(&info);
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
                reportError("error on file read.");
                result = 1;
                break;
            }
            // The end of the input: a cut document (a lone quotation mark
            // included) is reported; an empty input is not.
            if (yajl_complete_parse(handle) != yajl_status_ok && sawText) {
                reportYajlError(handle, info, fileData, 0);
                result = 1;
            }
            break;
        }
        fileData[count] = '\0';
        sawText = sawText || std::strspn(reinterpret_cast<char*>(fileData), " \t\r\n") < count;
        if (yajl_parse(handle, fileData, count) != yajl_status_ok) {
            // One report per stream: the handle stays in error from here on.
            reportYajlError(handle, info, fileData, count);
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
        return finish(parse_json_string(stdin));
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        FILE* stream = fopen(argv[i], "r");
        if (!stream) {
            int err = errno;
            fflush(stdout);
            TRACE_ERROR("Failed to open %s: %m", argv[i]);
            fprintf(stderr, "Failed to open %s: %s\n", argv[i], strerror(err));
            status = 1;
            continue;
        }
        if (parse_json_string(stream) != 0)
            status = 1;
        fclose(stream);
        if (ferror(stdout))
            break;
    }
    return finish(status);
}

/* Parser life cycle and stream feeding. yajl's completion call is made only
 * at end of input (or once the document is whole): on an unfinished
 * document it fails for good, which would break the non-blocking
 * continuation. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <tvrtrace/tvrtrace.h>

#include "parser_internal.h"

namespace {

/* yajl lexes a token that spans two of its input calls again from its start
 * on every call, so a long string fed in pieces costs the square of its
 * length. The stream is therefore cut only between tokens: what follows the
 * last cut of a read is held here until its token ends. */
enum class Lex : unsigned char { between, string, escape, word };

bool isDelimiter(unsigned char c)
{
    switch (c) {
    case ' ': case '\t': case '\n': case '\r':
    case '{': case '}': case '[': case ']': case ',': case ':':
        return true;
    default:
        return false;
    }
}

/* Numbers, true, false and null. */
bool startsWord(unsigned char c)
{
    return c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

/* Advances the lexer over the bytes; the count of bytes up to the last
 * place where no token is open (0: none in these bytes). */
size_t lastCut(Lex& lex, const unsigned char* bytes, size_t count)
{
    size_t cut = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = bytes[i];
        switch (lex) {
        case Lex::string: {
            // Long texts are the point: a tight run to the next quote or
            // backslash, outside the state switch.
            size_t j = i;
            while (j < count && bytes[j] != '"' && bytes[j] != '\\')
                ++j;
            i = j;
            if (j == count)
                break;
            if (bytes[j] == '\\') {
                lex = Lex::escape;
            } else {
                lex = Lex::between;
                cut = j + 1;
            }
            break;
        }
        case Lex::escape:
            lex = Lex::string;
            break;
        case Lex::between:
        case Lex::word:
            if (c == '"') {
                lex = Lex::string;
            } else if (isDelimiter(c)) {
                lex = Lex::between;
                cut = i + 1;
            } else if (lex == Lex::word || startsWord(c)) {
                lex = Lex::word;
            } else {
                cut = i + 1;  // no token starts so: yajl refuses it at once
            }
            break;
        }
    }
    return cut;
}

} // namespace

/* Bytes read but not given to yajl yet, and where the lexer stands. */
struct jsonvp_held {
    std::string bytes;
    Lex lex = Lex::between;
};

bool jsonvp_parserInitialize(jsonvp_parser_t* parser, jsonvp_callback_t callback)
{
    if (!parser)
        return false;
    yajl_handle handle = yajl_alloc(&callbacks, nullptr, parser);
    parser->yajl = handle;
    if (!handle) {
        TRACEZ_ERROR(JSONVP_ZONE, "failed to allocate yajl handle");
        return false;
    }
    // String bytes are taken as they come; what follows the first document
    // of a call is accepted and dropped.
    yajl_config(handle, yajl_dont_validate_strings, 1);
    yajl_config(handle, yajl_allow_trailing_garbage, 1);
    llist_initialize(&parser->variant_stack);
    parser->callback = callback;
    parser->document_complete = false;
    parser->held = nullptr;
    return true;
}

void jsonvp_parserCleanup(jsonvp_parser_t* parser)
{
    if (!parser)
        return;
    if (parser->yajl) {
        yajl_free(static_cast<yajl_handle>(parser->yajl));
        parser->yajl = nullptr;
    }
    parser->document_complete = false;
    delete static_cast<jsonvp_held*>(parser->held);
    parser->held = nullptr;
    llist_iterator_t* bottom = llist_takeLast(&parser->variant_stack);
    if (!bottom) {
        TRACEZ_INFO(JSONVP_ZONE, "Stack is empy, nothing to clean");
        return;
    }
    // The root holds every open container: releasing it releases them all.
    auto* root = llist_item_data(bottom, variant_stack_value_t, it);
    variant_cleanup(root->value);
    free(root->value);
    free(root);
    while (llist_iterator_t* it = llist_takeFirst(&parser->variant_stack))
        free(llist_item_data(it, variant_stack_value_t, it));
    llist_cleanup(&parser->variant_stack);
}


namespace {

/* yajl's short error text without its line end. The verbose form quotes the
 * input, which may hold secrets, so it never reaches the trace. */
std::string yajlError(yajl_handle handle)
{
    std::string text;
    unsigned char* error = yajl_get_error(handle, 0, nullptr, 0);
    if (error) {
        try {
            text = reinterpret_cast<const char*>(error);
        } catch (const std::bad_alloc&) {
            // The error line still goes out, without yajl's text.
        }
        yajl_free_error(handle, error);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool resetParser(jsonvp_parser_t* parser)
{
    jsonvp_callback_t callback = parser->callback;
    jsonvp_parserCleanup(parser);
    if (!jsonvp_parserInitialize(parser, callback)) {
        TRACEZ_ERROR(JSONVP_ZONE, "unable to prepare parser for next request");
        return false;
    }
    return true;
}

/* Gives yajl the bytes of a read, cut after the last whole token; the rest
 * joins what is held until its token ends. */
yajl_status feed(yajl_handle handle, jsonvp_held& held, const unsigned char* bytes, size_t count)
{
    size_t cut = lastCut(held.lex, bytes, count);
    yajl_status status = yajl_status_ok;
    if (cut > 0 && held.bytes.empty()) {
        status = yajl_parse(handle, bytes, cut);
    } else if (cut > 0) {
        held.bytes.append(reinterpret_cast<const char*>(bytes), cut);
        status = yajl_parse(handle, reinterpret_cast<const unsigned char*>(held.bytes.data()), held.bytes.size());
        held.bytes.clear();
    }
    held.bytes.append(reinterpret_cast<const char*>(bytes) + cut, count - cut);
    return status;
}

/* The held bytes go to yajl as they are: the input ends there. */
yajl_status flushHeld(yajl_handle handle, jsonvp_held& held)
{
    yajl_status status = yajl_status_ok;
    if (!held.bytes.empty())
        status = yajl_parse(handle, reinterpret_cast<const unsigned char*>(held.bytes.data()), held.bytes.size());
    held.bytes.clear();
    held.lex = Lex::between;
    return status;
}

} // namespace

bool jsonvp_finishParse(jsonvp_parser_t* parser, yajl_status status, bool atEof, int readErrno)
{
    auto handle = static_cast<yajl_handle>(parser->yajl);
    if (status == yajl_status_ok)
        status = yajl_complete_parse(handle);

    bool result;
    if (status == yajl_status_ok) {
        TRACEZ_INFO(JSONVP_ZONE, "parse complete %d", static_cast<int>(status));
        result = true;
    } else {
        errno = readErrno;
        TRACEZ_INFO(JSONVP_ZONE, "stream is EOF? %m %u", atEof ? 1u : 0u);
        std::string text = yajlError(handle);
        errno = readErrno;
        if (atEof)
            TRACEZ_ERROR(JSONVP_ZONE, "yajl error: %s", text.c_str());
        else
            TRACEZ_ERROR(JSONVP_ZONE, "yajl error: %s (%m)", text.c_str());
        result = false;
    }
    if (!resetParser(parser))
        result = false;
    return result;
}

bool jsonvp_parserParse(jsonvp_parser_t* parser, FILE* stream)
{
    if (!parser || !stream || !parser->yajl)
        return false;
    auto handle = static_cast<yajl_handle>(parser->yajl);
    TRACEZ_INFO(JSONVP_ZONE, "parsing stream");
    if (!parser->held) {
        parser->held = new (std::nothrow) jsonvp_held{};
        if (!parser->held) {
            TRACEZ_ERROR(JSONVP_ZONE, "out of memory");
            resetParser(parser);
            return false;
        }
    }
    jsonvp_held& held = *static_cast<jsonvp_held*>(parser->held);

    // Large reads, so a big body takes few calls; on the heap, and per call,
    // so the library holds no buffer that two threads could share.
    constexpr size_t chunk = 64 * 1024;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunk]);
    if (!buffer) {
        TRACEZ_ERROR(JSONVP_ZONE, "out of memory");
        resetParser(parser);
        return false;
    }
    yajl_status status = yajl_status_ok;
    int readErrno = 0;
    try {
        for (;;) {
            errno = 0;
            size_t count = fread(buffer.get(), 1, chunk, stream);
            readErrno = errno;
            if (count == 0)
                break;
            TRACEZ_INFO(JSONVP_ZONE, "parsing %zu bytes", count);
            status = feed(handle, held, buffer.get(), count);
            if (status != yajl_status_ok)
                break;
        }
    } catch (const std::bad_alloc&) {
        TRACEZ_ERROR(JSONVP_ZONE, "out of memory");
        resetParser(parser);
        return false;
    }

    // Only an empty read that failed with EAGAIN means "no data for now"; an
    // errno left over from elsewhere never turns an error into a wait.
    bool ranDry = status == yajl_status_ok && !feof(stream) && ferror(stream) &&
                  (readErrno == EAGAIN || readErrno == EWOULDBLOCK);
    if (ranDry) {
        clearerr(stream);
        if (!parser->document_complete) {
            TRACEZ_INFO(JSONVP_ZONE, "http stream need more data");
            return true;
        }
    }
    if (status == yajl_status_ok)
        status = flushHeld(handle, held);
    return jsonvp_finishParse(parser, status, feof(stream) != 0, readErrno);
}

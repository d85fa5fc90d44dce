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

#include <json_feed.h>

#include "parser_internal.h"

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
    parser->token_limit = 0;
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
    delete static_cast<jsonfeed::Feed*>(parser->held);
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
    size_t limit = parser->token_limit;
    jsonvp_parserCleanup(parser);
    if (!jsonvp_parserInitialize(parser, callback)) {
        TRACEZ_ERROR(JSONVP_ZONE, "unable to prepare parser for next request");
        return false;
    }
    parser->token_limit = limit;
    return true;
}

} // namespace

bool jsonvp_finishParse(jsonvp_parser_t* parser, yajl_status status, bool atEof, int readErrno)
{
    auto handle = static_cast<yajl_handle>(parser->yajl);
    if (status == yajl_status_ok)
        status = yajl_complete_parse(handle);

    auto* feed = static_cast<const jsonfeed::Feed*>(parser->held);
    jsonfeed::Feed::Fault fault = feed ? feed->fault() : jsonfeed::Feed::Fault::none;
    bool result;
    if (status == yajl_status_ok) {
        TRACEZ_INFO(JSONVP_ZONE, "parse complete %d", static_cast<int>(status));
        result = true;
    } else if (fault == jsonfeed::Feed::Fault::tooLong) {
        TRACEZ_ERROR(JSONVP_ZONE, "token longer than the limit of %zu bytes at byte %zu", feed->tokenLimit(),
                     feed->errorOffset());
        result = false;
    } else if (fault == jsonfeed::Feed::Fault::noMemory) {
        TRACEZ_ERROR(JSONVP_ZONE, "out of memory");
        result = false;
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
    // A caller tells a refused token from bad text by errno.
    if (!result && fault == jsonfeed::Feed::Fault::tooLong)
        errno = EMSGSIZE;
    return result;
}

void jsonvp_parserSetTokenLimit(jsonvp_parser_t* parser, size_t limit)
{
    if (parser)
        parser->token_limit = limit;
}

bool jsonvp_parserParse(jsonvp_parser_t* parser, FILE* stream)
{
    if (!parser || !stream || !parser->yajl)
        return false;
    auto handle = static_cast<yajl_handle>(parser->yajl);
    TRACEZ_INFO(JSONVP_ZONE, "parsing stream");
    if (!parser->held) {
        parser->held = new (std::nothrow) jsonfeed::Feed(false);
        if (!parser->held) {
            TRACEZ_ERROR(JSONVP_ZONE, "out of memory");
            resetParser(parser);
            return false;
        }
    }
    jsonfeed::Feed& feed = *static_cast<jsonfeed::Feed*>(parser->held);
    feed.setTokenLimit(parser->token_limit);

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
            status = feed.feed(handle, buffer.get(), count);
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
        status = feed.finish(handle);
    return jsonvp_finishParse(parser, status, feof(stream) != 0, readErrno);
}

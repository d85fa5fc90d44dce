/*
 * Runs yajl over a text twice, once whole and once through a Feed in reads of given sizes, and
 * records each event as a string, so the two lists and outcomes can be compared. Both runs share
 * the same callbacks; the Context tells a handler which Recorded to fill and, for the fed run
 * only, which Feed may hold a decoded string for an empty string event.
 */
#include "events.h"

#include <cstdlib>
#include <cstring>

#include <json_feed.h>

namespace {

struct Context {
    Recorded* out;
    jsonfeed::Feed* feed;
};

std::string shown(const unsigned char* text, size_t length)
{
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    return s;
}

Context* ctxOf(void* ctx)
{
    return static_cast<Context*>(ctx);
}

int text(void* ctx, const char* kind, const unsigned char* chars, size_t length)
{
    Context* c = ctxOf(ctx);
    size_t taken = 0;
    // A string that a read cut reaches yajl as an empty string; its decoded text comes from
    // takeString and is recorded in its place under the same kind.
    char* decoded = c->feed ? c->feed->takeString(taken) : nullptr;
    if (decoded) {
        c->out->events.push_back(std::string(kind) + shown(reinterpret_cast<unsigned char*>(decoded), taken));
        free(decoded);
    } else {
        c->out->events.push_back(std::string(kind) + shown(chars, length));
    }
    return 1;
}

int onNull(void* ctx) { ctxOf(ctx)->out->events.push_back("null"); return 1; }
int onBool(void* ctx, int b) { ctxOf(ctx)->out->events.push_back(b ? "true" : "false"); return 1; }
int onNumber(void* ctx, const char* n, size_t l)
{
    ctxOf(ctx)->out->events.push_back("number " + std::string(n, l));
    return 1;
}
int onString(void* ctx, const unsigned char* s, size_t l) { return text(ctx, "string ", s, l); }
int onKey(void* ctx, const unsigned char* s, size_t l) { return text(ctx, "key ", s, l); }
int onStartMap(void* ctx) { ctxOf(ctx)->out->events.push_back("{"); return 1; }
int onEndMap(void* ctx) { ctxOf(ctx)->out->events.push_back("}"); return 1; }
int onStartArray(void* ctx) { ctxOf(ctx)->out->events.push_back("["); return 1; }
int onEndArray(void* ctx) { ctxOf(ctx)->out->events.push_back("]"); return 1; }

// With the number callback set and the integer and double ones null, yajl hands every number over
// as its text.
const yajl_callbacks recorder = {onNull, onBool, nullptr, nullptr, onNumber, onString,
                                 onStartMap, onKey, onEndMap, onStartArray, onEndArray};

yajl_handle open(Context* ctx, bool comments)
{
    yajl_handle h = yajl_alloc(&recorder, nullptr, ctx);
    // yajl then checks no UTF-8, just as StringDecoder copies bytes unchecked.
    yajl_config(h, yajl_dont_validate_strings, 1);
    yajl_config(h, yajl_allow_comments, comments ? 1 : 0);
    return h;
}

void close(yajl_handle h, yajl_status status, Recorded& out)
{
    // Completion runs only after a clean parse; the error text is copied before yajl frees it.
    if (status == yajl_status_ok)
        status = yajl_complete_parse(h);
    out.ok = status == yajl_status_ok;
    if (!out.ok) {
        unsigned char* e = yajl_get_error(h, 0, nullptr, 0);
        out.error = reinterpret_cast<char*>(e);
        yajl_free_error(h, e);
    }
    yajl_free(h);
}

} // namespace

Recorded parseWhole(const std::string& text, bool comments)
{
    Recorded out;
    Context ctx{&out, nullptr};
    yajl_handle h = open(&ctx, comments);
    close(h, yajl_parse(h, reinterpret_cast<const unsigned char*>(text.data()), text.size()), out);
    return out;
}

Recorded parseFed(const std::string& text, bool comments, const std::vector<size_t>& reads, size_t limit)
{
    Recorded out;
    jsonfeed::Feed feed(comments);
    feed.setTokenLimit(limit);
    Context ctx{&out, &feed};
    yajl_handle h = open(&ctx, comments);
    yajl_status status = yajl_status_ok;
    size_t at = 0;
    for (size_t n = 0; at < text.size() && status == yajl_status_ok; ++n) {
        // Read sizes cycle through the list, 0 becomes 1, and the last read is cut to what
        // remains: with reads {1, 3}, six bytes go in as 1, 3, 1, 1.
        size_t size = reads.empty() ? text.size() : reads[n % reads.size()];
        size = std::min(std::max<size_t>(size, 1), text.size() - at);
        // A copy per read, so that nothing reads past what a read gave.
        std::vector<unsigned char> piece(text.begin() + at, text.begin() + at + size);
        status = feed.feed(h, piece.data(), piece.size());
        at += size;
    }
    if (status == yajl_status_ok)
        status = feed.finish(h);
    // A refused token ends the run without yajl's completion, with its own error text.
    if (feed.fault() == jsonfeed::Feed::Fault::tooLong) {
        out.ok = false;
        out.error = "token too long";
        yajl_free(h);
        return out;
    }
    close(h, status, out);
    return out;
}

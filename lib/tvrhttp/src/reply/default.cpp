// Generated HTML replies: a page per status code, and redirects.
#include "protocol/protocol.h"
#include "reply/reply_internal.h"
#include "trace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

// Both formats print the phrase twice and the code once, so a code whose phrase lookup fails gives
// an empty title and an h1 holding only the number and the dash.
constexpr const char* pageFormat = "<html><head><title>%s</title></head><body><h1>%i - %s</h1></body></html>\n";
constexpr const char* redirectFormat =
    "<html><head><title>%s</title></head><body><h1>%i - %s</h1><p>This page has moved to <a href=\"%s\">%s</a>"
    "</body></html>\n";

const char* phraseOf(http_statusCode_t code)
{
    const char* phrase = prot_statusCodeString(code);
    return phrase ? phrase : "";
}

std::string page(http_statusCode_t code)
{
    const char* phrase = phraseOf(code);
    // The first snprintf only measures. The string gets n characters, and the second call is given
    // size()+1 so its terminator lands in the string's own trailing null. rp_messageWithDefault
    // and rp_bodyWithDefault each build the page from the same code, so the Content-Length sent
    // matches the body written.
    int n = snprintf(nullptr, 0, pageFormat, phrase, static_cast<int>(code), phrase);
    std::string text(static_cast<size_t>(n), '\0');
    snprintf(text.data(), text.size() + 1, pageFormat, phrase, static_cast<int>(code), phrase);
    return text;
}

std::string htmlEscaped(const char* text)
{
    std::string out;
    // Five characters are escaped; for example a"b<c becomes a&quot;b&lt;c. Every other byte,
    // control bytes included, is copied unchanged.
    for (; *text; ++text) {
        switch (*text) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *text;
        }
    }
    return out;
}

// Status line, then the page's type and length. The length is known before
// the page is written, so the page goes out with Content-Length framing
// that any client reads, HTTP/1.0 ones included.
int pageHead(http_reply_t* rp, http_statusCode_t code, size_t length)
{
    http_message_t* msg = &rp->message;
    if (http_replyStatusCodeSet(rp, code, nullptr) != 0) {
        HT_ERROR(zone::reply, "unable to send status code");
        return -1;
    }
    // Framing stored by the caller would contradict the page's.
    if (http_msgHeaderValue(msg, "Content-Length") || http_msgHeaderValue(msg, "Transfer-Encoding")) {
        HT_ERROR(zone::reply, "unable to send status code");
        return -1;
    }
    int c = static_cast<int>(code);
    if ((c >= 100 && c < 200) || c == 204 || c == 304)
        return 0;  // no body, so no page headers either
    if (http_msgHeaderValueSet(msg, "Content-Type", "%s", "text/html") != 0 ||
        http_msgHeaderValueSet(msg, "Content-Length", "%zu", length) != 0) {
        HT_ERROR(zone::reply, "unable to send status code");
        return -1;
    }
    return 0;
}

// Writes text as the body (dropped for a reply that has none) and closes it.
int writeBody(http_reply_t* rp, const std::string& text)
{
    FILE* body = http_replyBody(rp);
    if (!body) {
        HT_ERROR(zone::reply, "unable to send status code");
        return -1;
    }
    // fclose runs even when the write fell short, so the body stream is closed on every path once
    // it was obtained; either failure makes the result -1.
    bool written = fwrite(text.data(), 1, text.size(), body) == text.size();
    if (!written)
        HT_ERROR(zone::reply, "unable to send status code");
    bool closed = fclose(body) == 0;
    return written && closed ? 0 : -1;
}

}  // namespace

extern "C" {

int rp_messageWithDefault(http_reply_t* rp, http_statusCode_t code)
{
    // std::string can throw while allocating, and these are extern "C" entry points, so any
    // exception becomes -1 instead of passing through C callers.
    try {
        return rp ? pageHead(rp, code, page(code).size()) : -1;
    } catch (...) {
        return -1;
    }
}

int rp_bodyWithDefault(http_reply_t* rp, http_statusCode_t code)
{
    try {
        return rp ? writeBody(rp, page(code)) : -1;
    } catch (...) {
        return -1;
    }
}

TVRHTTP_API int http_replyWithDefault(http_reply_t* rp, http_statusCode_t code)
{
    // The order is head, send, body, done; a failure at any step returns -1 without reaching
    // http_replyDone.
    if (rp_messageWithDefault(rp, code) != 0) {
        HT_ERROR(zone::reply, "unable to send default reply message");
        return -1;
    }
    if (http_replySend(rp) != 0) {
        HT_ERROR(zone::reply, "unable to send status code");
        return -1;
    }
    if (rp_bodyWithDefault(rp, code) != 0) {
        HT_ERROR(zone::reply, "unable to send reply body");
        return -1;
    }
    return http_replyDone(rp);
}

TVRHTTP_API int http_replyWithRetryAfter(http_reply_t* rp, http_statusCode_t code, unsigned seconds)
{
    if (!rp)
        return -1;
    // 429 is younger than the phrase table.
    const char* phrase = static_cast<int>(code) == 429 ? "Too Many Requests" : phraseOf(code);
    // For 429 the text is "429 Too Many Requests\n", 22 bytes, so Content-Length is 22; a seconds
    // value of 0 is sent as Retry-After: 1.
    std::string text = std::to_string(static_cast<int>(code)) + " " + phrase + "\n";
    if (http_replyStatusCodeSet(rp, code, phrase) != 0 ||
        http_replyHeaderValueSet(rp, "Retry-After", "%u", seconds ? seconds : 1) != 0 ||
        http_replyHeaderValueSet(rp, "Content-Type", "text/plain; charset=utf-8") != 0 ||
        http_replyHeaderValueSet(rp, "Content-Length", "%zu", text.size()) != 0 || http_replySend(rp) != 0)
        return -1;
    if (FILE* body = http_replyBody(rp)) {
        fwrite(text.data(), 1, text.size(), body);
        fclose(body);
    }
    return http_replyDone(rp);
}

TVRHTTP_API int http_replyWithRedirect(http_reply_t* rp, http_statusCode_t code, const char* fmt, ...)
{
    if (!rp || !fmt)
        return -1;
    va_list list;
    va_start(list, fmt);
    char* location = nullptr;
    // vasprintf allocates location and returns its length, or a negative value when formatting
    // failed, in which case the function returns before anything is freed.
    int n = vasprintf(&location, fmt, list);
    va_end(list);
    if (n < 0) {
        HT_ERROR(zone::reply, "unable to create location string: %m");
        return -1;
    }
    int rc = -1;
    try {
        // A control character would end the Location line and start another
        // header of the attacker's choosing.
        bool clean = strlen(location) == static_cast<size_t>(n);
        // An embedded NUL shows up as strlen shorter than n. The loop rejects bytes below 0x20 and
        // 0x7f, while bytes from 0x80 pass because they are compared as unsigned char.
        for (const char* p = location; clean && *p; ++p)
            clean = static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f;
        const char* phrase = phraseOf(code);
        // Only the page shows the escaped form; the Location header below gets location unescaped.
        std::string shown = htmlEscaped(location);
        int len = snprintf(nullptr, 0, redirectFormat, phrase, static_cast<int>(code), phrase, shown.c_str(),
                           shown.c_str());
        std::string text(static_cast<size_t>(len), '\0');
        snprintf(text.data(), text.size() + 1, redirectFormat, phrase, static_cast<int>(code), phrase,
                 shown.c_str(), shown.c_str());
        // A rejected location still has its page built, but nothing is set or sent and rc stays
        // -1.
        if (!clean || pageHead(rp, code, text.size()) != 0)
            HT_ERROR(zone::reply, "unable to send default reply message");
        else if (http_msgHeaderValueSet(&rp->message, "Location", "%s", location) != 0 || http_replySend(rp) != 0 ||
                 writeBody(rp, text) != 0)
            HT_ERROR(zone::reply, "unable to send status code");
        else
            rc = http_replyDone(rp);
    } catch (...) {
        rc = -1;
    }
    // location is freed on every path once vasprintf succeeded, including the catch.
    free(location);
    return rc;
}

}  // extern "C"

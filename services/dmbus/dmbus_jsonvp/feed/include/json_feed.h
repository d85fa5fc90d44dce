#ifndef JSONVP_FEED_JSON_FEED_H
#define JSONVP_FEED_JSON_FEED_H

/* Gives yajl JSON text read in pieces, in linear time and without holding a
 * long string twice. yajl lexes a token that spans two of its input calls
 * again from its start on every call and copies it twice on the way (its
 * lexer buffer, its decoding buffer), so a long string fed in reads costs
 * the square of its length and four times its size. Here the text is cut
 * only between tokens: a number, literal or comment that a read cut is held
 * until it ends, and a string that a read cut is decoded here, piece by
 * piece, while yajl is given an empty string in its place; the string or
 * key handler then takes the decoded text with takeString(). Shared by the
 * JSON stream parser and dmbus_json; internal, never installed. */

#include <cstddef>
#include <string>

#include <yajl/yajl_parse.h>

#include "grow_buffer.h"
#include "string_decoder.h"

namespace jsonfeed {

class Feed {
public:
    enum class Fault { none, tooLong, noMemory };

    /* comments: the handle accepts comments (they are tokens too). */
    explicit Feed(bool comments) : comments_(comments) {}
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    /* Most bytes one token may have as written (a string's between its
     * quotes); 0 for no limit. A longer token fails the feed (tooLong). */
    void setTokenLimit(size_t limit) { limit_ = limit; }
    size_t tokenLimit() const { return limit_; }

    /* Gives yajl what these bytes complete; yajl's status, or
     * yajl_status_error with fault() set. */
    yajl_status feed(yajl_handle handle, const unsigned char* bytes, size_t count);
    /* The input ended: what is held goes to yajl as it is (a cut string as
     * a lone quote, so yajl's completion finds it cut). The caller then
     * completes the parse. */
    yajl_status finish(yajl_handle handle);
    /* Forgets everything held, for a new input. */
    void reset();

    /* In a string or map-key handler: the text that an empty event stands
     * for (malloc'd, NUL-terminated, the caller's to free), or nullptr when
     * the event's own text is the string. */
    char* takeString(size_t& length);

    Fault fault() const { return fault_; }
    /* Input bytes (since reset) given so far, held ones included. */
    size_t consumed() const { return offset_; }
    /* Where the last failure was found: the bytes of the input up to and
     * including the one where yajl stopped (the end of the offending
     * token), and the last of them as yajl was given them (raw, up to 30;
     * empty when there are none to show). */
    size_t errorOffset() const { return errorOffset_; }
    const std::string& errorContext() const { return errorContext_; }

private:
    enum class Lex : unsigned char { between, string, escape, word, slash, block, blockStar, line };

    yajl_status give(yajl_handle handle, const unsigned char* bytes, size_t count, size_t offset, bool verbatim);
    yajl_status giveHeldAnd(yajl_handle handle, const unsigned char* bytes, size_t count, size_t offset);
    yajl_status fail(Fault fault, size_t offset);
    yajl_status refuseToken(yajl_handle handle, const unsigned char* bytes, size_t base, size_t i);
    yajl_status decode(yajl_handle handle, const unsigned char* bytes, size_t count, size_t offset, size_t& used);
    bool tokenTooLong(size_t length) const { return limit_ && length > limit_; }

    bool comments_;
    size_t limit_ = 0;
    Lex lex_ = Lex::between;
    bool decoding_ = false;   // inside a string that a read cut
    StringDecoder decoder_;
    GrowBuffer held_;         // the start of a cut number, literal or comment
    size_t heldOffset_ = 0;
    size_t tokenStart_ = 0;   // input offset of the open token
    size_t offset_ = 0;       // input offset of the bytes being fed
    char* offered_ = nullptr; // the decoded string while its empty event is parsed
    size_t offeredLength_ = 0;
    Fault fault_ = Fault::none;
    size_t errorOffset_ = 0;
    std::string errorContext_;
};

} // namespace jsonfeed

#endif

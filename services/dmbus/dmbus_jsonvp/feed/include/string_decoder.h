#ifndef JSONVP_FEED_STRING_DECODER_H
#define JSONVP_FEED_STRING_DECODER_H

#include <cstddef>

#include "grow_buffer.h"

namespace jsonfeed {

/* Reads one JSON string that arrives in pieces, from after its opening
 * quote to its closing quote, with yajl's checks (no byte below 0x20, only
 * the escapes \" \\ \/ \b \f \n \r \t \uXXXX) and yajl's decoding (a
 * high surrogate joins the \u escape that follows it, whatever it is, and
 * becomes "?" when none follows; \u0000 is a NUL byte), so a string read so
 * is the string yajl would have delivered from the whole text. Memory: the
 * decoded text. */
class StringDecoder {
public:
    enum class Step { more, done, badChar, badEscape, badHex, tooLong, noMemory };

    /* A new string; limit: most bytes between the quotes (0: none). */
    void start(size_t limit);
    /* Reads bytes; used tells how many: all of them (more), through the
     * closing quote (done), or up to the offending byte (the errors). */
    Step take(const unsigned char* bytes, size_t count, size_t& used);
    /* The escape that the bytes read so far leave open ("", "\\" or
     * "\\u"), so that yajl can be shown where the text was cut. */
    const char* openEscape() const;
    /* Bytes of the text read so far, as written. */
    size_t rawLength() const { return raw_; }
    /* The decoded text after done, now the caller's (free); nullptr when
     * out of memory. */
    char* release(size_t& length);

private:
    enum class State { text, escape, hex, high, highEscape, lowHex };
    bool emit(char c) { return out_.push(c); }
    bool emitCodepoint(unsigned codepoint);

    GrowBuffer out_;
    State state_ = State::text;
    unsigned value_ = 0;  // the \u digits read so far
    unsigned high_ = 0;   // a high surrogate waiting for its partner
    unsigned digits_ = 0;
    size_t raw_ = 0;
    size_t limit_ = 0;
};

} // namespace jsonfeed

#endif

#include "string_decoder.h"

namespace jsonfeed {

namespace {

int hexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* What a one-character escape stands for; 0 for none. */
char simpleEscape(unsigned char c)
{
    switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
    }
}

bool plain(unsigned char c)
{
    return c != '"' && c != '\\' && c >= 0x20;
}

} // namespace

// Frees any earlier text, so a decoder left mid-string by an error or by finish starts clean.
void StringDecoder::start(size_t limit)
{
    out_.clear();
    state_ = State::text;
    value_ = high_ = digits_ = 0;
    raw_ = 0;
    limit_ = limit;
}

// Encodes as UTF-8 in one to four bytes; for example, 0xE9 gives 0xC3 0xA9.
bool StringDecoder::emitCodepoint(unsigned cp)
{
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    return out_.append(bytes, n);
}

StringDecoder::Step StringDecoder::take(const unsigned char* bytes, size_t count, size_t& used)
{
    size_t i = 0;
    Step step = Step::more;
    while (i < count) {
        if (state_ == State::text) {
            // Long texts are the point: plain runs are copied whole.
            size_t run = i;
            while (run < count && plain(bytes[run]))
                ++run;
            // A run that would pass the limit stops exactly at it: with limit 10, raw_ 8 and a
            // plain run of 5, i moves 2 bytes on and used points at the first byte over.
            if (limit_ && raw_ + (run - i) > limit_) {
                i += limit_ - raw_;
                raw_ = limit_;
                step = Step::tooLong;
                break;
            }
            if (run > i && !out_.append(bytes + i, run - i)) {
                step = Step::noMemory;
                break;
            }
            raw_ += run - i;
            i = run;
            if (i == count)
                break;
        }
        unsigned char c = bytes[i];
        // Only a quote in text, or after a high surrogate, closes the string; in the other states
        // a quote is an escaped quote or a bad hex digit.
        if (c == '"' && (state_ == State::text || state_ == State::high)) {
            if (state_ == State::high && !emit('?')) {
                step = Step::noMemory;
                break;
            }
            ++i;
            step = Step::done;
            break;
        }
        // Any other byte, escape bytes included, counts toward the limit; the closing quote does
        // not.
        if (limit_ && raw_ >= limit_) {
            step = Step::tooLong;
            break;
        }
        bool ok = true;
        switch (state_) {
        case State::text:
        case State::high:
            // The offending byte is not consumed, so used points at it.
            if (c < 0x20) {
                step = Step::badChar;
                break;
            }
            // A high surrogate with no \u after it stands as "?".
            if (state_ == State::high && c != '\\')
                ok = emit('?');
            if (c == '\\') {
                state_ = state_ == State::high ? State::highEscape : State::escape;
            } else {
                ok = ok && emit(static_cast<char>(c));
                state_ = State::text;
            }
            break;
        case State::escape:
        case State::highEscape:
            if (c == 'u') {
                state_ = state_ == State::highEscape ? State::lowHex : State::hex;
                value_ = digits_ = 0;
            } else if (char unescaped = simpleEscape(c)) {
                // After a high surrogate, a one-character escape stands for itself, preceded by
                // the ? that the surrogate becomes.
                ok = (state_ != State::highEscape || emit('?')) && emit(unescaped);
                state_ = State::text;
            } else {
                step = Step::badEscape;
            }
            break;
        case State::hex:
        case State::lowHex: {
            int digit = hexDigit(c);
            if (digit < 0) {
                step = Step::badHex;
                break;
            }
            value_ = value_ << 4 | static_cast<unsigned>(digit);
            if (++digits_ < 4)
                break;
            if (state_ == State::lowHex) {
                // Joins the waiting high surrogate with these four digits: 0xD83D then 0xDE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; only the low ten bits of the
                // second escape are used.
                unsigned joined = ((high_ & 0x3F) << 10) | ((((high_ >> 6) & 0xF) + 1) << 16) |
                                  (value_ & 0x3FF);
                ok = emitCodepoint(joined);
                state_ = State::text;
            } else if ((value_ & 0xFC00) == 0xD800) {
                high_ = value_;
                state_ = State::high;
            } else {
                ok = emitCodepoint(value_);
                state_ = State::text;
            }
            break;
        }
        }
        if (step != Step::more)
            break;
        if (!ok) {
            step = Step::noMemory;
            break;
        }
        // raw_ and i advance together for each byte taken outside plain runs.
        ++raw_;
        ++i;
    }
    used = i;
    return step;
}

// The text and high states leave nothing open, so they give an empty string.
const char* StringDecoder::openEscape() const
{
    switch (state_) {
    case State::escape:
    case State::highEscape:
        return "\\";
    case State::hex:
    case State::lowHex:
        return "\\u";
    default:
        return "";
    }
}

char* StringDecoder::release(size_t& length)
{
    // Read before release, which resets the size to 0.
    length = out_.size();
    return out_.release();
}

} // namespace jsonfeed

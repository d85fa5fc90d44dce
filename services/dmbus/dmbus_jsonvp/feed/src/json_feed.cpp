#include "json_feed.h"

#include <cstdlib>

namespace jsonfeed {

namespace {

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

constexpr size_t contextBytes = 30;

} // namespace

void Feed::reset()
{
    lex_ = Lex::between;
    decoding_ = false;
    decoder_.start(0);
    held_.clear();
    heldOffset_ = tokenStart_ = offset_ = 0;
    fault_ = Fault::none;
    errorOffset_ = 0;
    errorContext_.clear();
}

yajl_status Feed::give(yajl_handle handle, const unsigned char* bytes, size_t count, size_t offset,
                       bool verbatim)
{
    if (count == 0)
        return yajl_status_ok;
    yajl_status status = yajl_parse(handle, bytes, count);
    if (status != yajl_status_ok) {
        errorOffset_ = offset;
        errorContext_.clear();
        if (verbatim) {
            size_t at = yajl_get_bytes_consumed(handle);
            if (at > count)
                at = count;
            errorOffset_ = offset + at;
            size_t from = at > contextBytes ? at - contextBytes : 0;
            errorContext_.assign(reinterpret_cast<const char*>(bytes) + from, at - from);
        }
    }
    return status;
}

/* A held token ends in these bytes: yajl gets it whole, with them. */
yajl_status Feed::giveHeldAnd(yajl_handle handle, const unsigned char* bytes, size_t count, size_t offset)
{
    if (held_.empty())
        return give(handle, bytes, count, offset, true);
    if (!held_.append(bytes, count))
        return fail(Fault::noMemory, heldOffset_ + 1);
    yajl_status status =
        give(handle, reinterpret_cast<const unsigned char*>(held_.data()), held_.size(), heldOffset_, true);
    held_.clear();
    return status;
}

yajl_status Feed::fail(Fault fault, size_t offset)
{
    fault_ = fault;
    errorOffset_ = offset;
    errorContext_.clear();
    return yajl_status_error;
}

/* Reads on in a string that a read cut. When it ends, yajl gets an empty
 * string in its place; a fault in it is shown to yajl in a few bytes that
 * make yajl find the same fault, so the error is yajl's own. */
yajl_status Feed::decode(yajl_handle handle, const unsigned char* bytes, size_t count, size_t offset,
                         size_t& used)
{
    StringDecoder::Step step = decoder_.take(bytes, count, used);
    if (step == StringDecoder::Step::more)
        return yajl_status_ok;
    decoding_ = false;
    lex_ = Lex::between;
    unsigned char shown[3] = {'"', '\\', 0};
    switch (step) {
    case StringDecoder::Step::done: {
        offered_ = decoder_.release(offeredLength_);
        if (!offered_)
            return fail(Fault::noMemory, tokenStart_ + 1);
        static const unsigned char empty[] = {'"', '"'};
        yajl_status status = give(handle, empty, sizeof empty, offset + used, false);
        free(offered_);  // no handler took it (a value nobody reads)
        offered_ = nullptr;
        return status;
    }
    case StringDecoder::Step::badChar:
        shown[1] = bytes[used];
        return give(handle, shown, 2, offset + used, false);
    case StringDecoder::Step::badEscape:
        shown[2] = bytes[used];
        return give(handle, shown, 3, offset + used, false);
    case StringDecoder::Step::badHex: {
        const unsigned char hex[] = {'"', '\\', 'u', bytes[used]};
        return give(handle, hex, sizeof hex, offset + used, false);
    }
    case StringDecoder::Step::tooLong:
        return fail(Fault::tooLong, tokenStart_ + 1);
    case StringDecoder::Step::noMemory:
    default:
        return fail(Fault::noMemory, tokenStart_ + 1);
    }
}

/* The open token is too long. What comes before it is yajl's to judge
 * first; a held token is the long one and goes nowhere. */
yajl_status Feed::refuseToken(yajl_handle handle, const unsigned char* bytes, size_t base, size_t i)
{
    if (tokenStart_ >= base + i) {
        yajl_status status = giveHeldAnd(handle, bytes + i, tokenStart_ - base - i, base + i);
        if (status != yajl_status_ok)
            return status;
    }
    held_.clear();
    return fail(Fault::tooLong, tokenStart_ + 1);
}

yajl_status Feed::feed(yajl_handle handle, const unsigned char* bytes, size_t count)
{
    if (fault_ != Fault::none)
        return yajl_status_error;
    const size_t base = offset_;
    offset_ += count;
    size_t i = 0;
    while (i < count) {
        if (decoding_) {
            size_t used = 0;
            yajl_status status = decode(handle, bytes + i, count - i, base + i, used);
            i += used;
            if (status != yajl_status_ok || decoding_)
                return status;
            continue;
        }
        // bytes[i, cut) end between tokens: yajl may have them.
        size_t cut = i;
        size_t j = i;
        bool tooLong = false;
        auto endToken = [&](size_t end) { tooLong = tooLong || tokenTooLong(base + end - tokenStart_); };
        auto startToken = [&](Lex lex) {
            cut = j;
            lex_ = lex;
            tokenStart_ = base + j;
        };
        for (; j < count && !tooLong; ++j) {
            unsigned char c = bytes[j];
            switch (lex_) {
            case Lex::string: {
                // Long texts are the point: a tight run to the next quote or
                // backslash.
                size_t k = j;
                while (k < count && bytes[k] != '"' && bytes[k] != '\\')
                    ++k;
                j = k;
                if (k == count)
                    break;
                if (bytes[k] == '\\') {
                    lex_ = Lex::escape;
                } else {
                    lex_ = Lex::between;
                    endToken(k - 1);  // between the quotes
                    cut = k + 1;
                }
                break;
            }
            case Lex::escape:
                lex_ = Lex::string;
                break;
            case Lex::slash:
                lex_ = c == '*' ? Lex::block : c == '/' ? Lex::line : Lex::between;
                if (lex_ == Lex::between)
                    cut = j + 1;  // no comment: yajl refuses it
                break;
            case Lex::block:
                if (c == '*')
                    lex_ = Lex::blockStar;
                break;
            case Lex::blockStar:
                lex_ = c == '/' ? Lex::between : c == '*' ? Lex::blockStar : Lex::block;
                if (lex_ == Lex::between) {
                    endToken(j + 1);
                    cut = j + 1;
                }
                break;
            case Lex::line:
                if (c == '\n') {
                    endToken(j + 1);
                    lex_ = Lex::between;
                    cut = j + 1;
                }
                break;
            case Lex::word:
                if (c != '"' && !isDelimiter(c) && !(c == '/' && comments_))
                    break;
                endToken(j);
                lex_ = Lex::between;
                [[fallthrough]];
            case Lex::between:
                if (c == '"') {
                    startToken(Lex::string);
                } else if (c == '/' && comments_) {
                    startToken(Lex::slash);
                } else if (startsWord(c)) {
                    startToken(Lex::word);
                } else {
                    cut = j + 1;  // white space, punctuation, or a byte yajl refuses at once
                }
                break;
            }
        }
        if (tooLong)
            return refuseToken(handle, bytes, base, i);
        if (lex_ == Lex::between) {
            yajl_status status = giveHeldAnd(handle, bytes + i, count - i, base + i);
            i = count;
            if (status != yajl_status_ok)
                return status;
            break;
        }
        if (lex_ == Lex::string || lex_ == Lex::escape) {
            // A string the read cut: decoded from its opening quote on.
            size_t quote = tokenStart_ - base;
            yajl_status status = giveHeldAnd(handle, bytes + i, quote - i, base + i);
            if (status != yajl_status_ok)
                return status;
            decoder_.start(limit_);
            decoding_ = true;
            i = quote + 1;
            continue;
        }
        // A number, literal or comment the read cut: held until it ends.
        if (tokenTooLong(base + count - tokenStart_))
            return refuseToken(handle, bytes, base, i);
        if (cut > i || held_.empty()) {
            yajl_status status = giveHeldAnd(handle, bytes + i, cut - i, base + i);
            if (status != yajl_status_ok)
                return status;
            heldOffset_ = base + cut;
        }
        if (!held_.append(bytes + cut, count - cut))
            return fail(Fault::noMemory, tokenStart_ + 1);
        i = count;
    }
    return yajl_status_ok;
}

yajl_status Feed::finish(yajl_handle handle)
{
    if (fault_ != Fault::none)
        return yajl_status_error;
    yajl_status status = yajl_status_ok;
    if (decoding_) {
        // A cut string: yajl's completion then finds it cut, or finds the
        // escape it ends in unfinished, as it would in the whole text.
        std::string open = std::string("\"") + decoder_.openEscape();
        status = give(handle, reinterpret_cast<const unsigned char*>(open.data()), open.size(), tokenStart_, false);
    } else if (!held_.empty()) {
        status = give(handle, reinterpret_cast<const unsigned char*>(held_.data()), held_.size(), heldOffset_, true);
    }
    decoding_ = false;
    lex_ = Lex::between;
    held_.clear();
    return status;
}

char* Feed::takeString(size_t& length)
{
    char* text = offered_;
    length = offeredLength_;
    offered_ = nullptr;
    return text;
}

} // namespace jsonfeed

/* libFuzzer entry: a text read in pieces and given to yajl through the feed
 * gives the events and the outcome of the same text given whole. First
 * byte: the read size (1 to 64, and 0 for reads of 1 and 3 bytes in
 * turn), whether comments are allowed, whether the token limit is 8. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool comments = mode & 0x40;
    bool limited = mode & 0x80;
    std::vector<size_t> reads = {static_cast<size_t>(mode & 0x3F)};
    if (reads[0] == 0)
        reads = {1, 3};
    Recorded whole = parseWhole(text, comments);
    Recorded fed = parseFed(text, comments, reads, limited ? 8 : 0);
    if (limited && !fed.ok && fed.error == "token too long") {
        // Refused: what came before the long token is what yajl saw too.
        if (fed.events.size() > whole.events.size())
            abort();
        for (size_t i = 0; i < fed.events.size(); ++i)
            if (fed.events[i] != whole.events[i])
                abort();
        return 0;
    }
    if (!(whole == fed))
        abort();
    return 0;
}

#ifndef JSONVP_FEED_TESTS_EVENTS_H
#define JSONVP_FEED_TESTS_EVENTS_H

#include <cstddef>
#include <string>
#include <vector>

/* yajl's events for a text as lines, and how the parse ended, so that one
 * way of giving yajl the text can be compared with another. */
struct Recorded {
    std::vector<std::string> events;
    bool ok = false;
    std::string error; // yajl's short text, or "token too long"
    bool operator==(const Recorded&) const = default;
};

/* The text given to yajl in one call. */
Recorded parseWhole(const std::string& text, bool comments);
/* The text read in pieces of the given sizes (repeated; 0 stands for 1)
 * and given through a Feed with the token limit. */
Recorded parseFed(const std::string& text, bool comments, const std::vector<size_t>& reads,
                  size_t limit = 0);

#endif

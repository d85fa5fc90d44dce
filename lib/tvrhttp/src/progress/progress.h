// Whether a body handler's call took anything from its body stream. The
// loop calls such a handler again at once while its body is neither done
// nor short of data; one that takes nothing would be called for ever.
#pragma once

#include <dmbus/sl/types.h>

#include <cstddef>
#include <cstdio>

// The get areas of the body stream and of the connection stream under it,
// and what the loop still holds for the peer: a handler that takes a byte
// changes one of them, since the loop adds nothing while a handler runs.
struct stream_progress {
    const char* bodyPtr = nullptr;
    const char* bodyEnd = nullptr;
    const char* inPtr = nullptr;
    const char* inEnd = nullptr;
    size_t held = 0;
    bool exact = false; // false where the C library's stream is opaque
};

stream_progress progress_mark(FILE* body, FILE* in, peer_info_t* peer);
// Always true where the marks cannot tell.
bool progress_moved(const stream_progress& before, const stream_progress& after);

// Marks of a body stream's reading.
#include "progress/progress.h"

#include <dmbus/sl/protocol.h>

// On glibc the marks are the read pointers of both streams plus peer_inputData's count, with exact
// set. Elsewhere they stay at their defaults and exact stays false.
stream_progress progress_mark(FILE* body, FILE* in, peer_info_t* peer)
{
    stream_progress p;
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    p.bodyPtr = body->_IO_read_ptr;
    p.bodyEnd = body->_IO_read_end;
    p.inPtr = in ? in->_IO_read_ptr : nullptr;
    p.inEnd = in ? in->_IO_read_end : nullptr;
    peer_inputData(peer, &p.held);
    p.exact = true;
#else
    (void) body;
    (void) in;
    (void) peer;
#endif
    return p;
}

// With either mark inexact the answer is true. Otherwise any change in a pointer or in the held
// count counts as movement.
bool progress_moved(const stream_progress& a, const stream_progress& b)
{
    return !a.exact || !b.exact || a.bodyPtr != b.bodyPtr || a.bodyEnd != b.bodyEnd || a.inPtr != b.inPtr ||
           a.inEnd != b.inEnd || a.held != b.held;
}

// The request unit's hooks for the message layer.
#pragma once

#include <tvrhttp/request.h>

extern "C" {

// The start line of a received request: method word and target, cut in
// place. -1 for a method not in the table (status 501, or 400 when the
// word is no token) or a target the URI parser refuses (400).
int rq_factory(http_message_t* msg, char* method, char* target);
// Grows the buffer and moves the URI's pointers, iterator included.
int rq_grow(http_message_t* msg, size_t size);
// A request without Content-Length or Transfer-Encoding has no body: 0.
int rq_hasBody(http_message_t* msg);

}  // extern "C"

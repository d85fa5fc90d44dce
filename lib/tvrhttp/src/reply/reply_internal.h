// The reply unit's hooks for the message layer and the generated pages.
#pragma once

#include <tvrhttp/reply.h>

extern "C" {

// The status line of a received reply: a status of exactly three digits
// within 100-599, and the reason phrase (may be empty). -1 otherwise.
int rp_factory(http_message_t* msg, char* status, char* phrase);
int rp_grow(http_message_t* msg, size_t size);
// Whether a reply without framing headers has an until-close body: not for
// 1xx, 204, 304 or an answer to HEAD (those never have a body).
int rp_hasBody(http_message_t* msg);

// Status line and headers of the generated page of code (Content-Type and
// the page's Content-Length). Used by the challenges of the authentication.
int rp_messageWithDefault(http_reply_t* rp, http_statusCode_t code);
// Writes the generated page of code as the body and closes it.
int rp_bodyWithDefault(http_reply_t* rp, http_statusCode_t code);

}  // extern "C"

#include <string>

// Appends the head of rp (status line, header lines, blank line) to out;
// false when it has no status or memory ran out.
bool rp_formatHead(http_reply_t* rp, std::string& out);
// Sends the head, followed by bodyLen bytes of body when given, in one
// write to the reply's stream. The reply is then in its body state.
int rp_sendHead(http_reply_t* rp, const char* body, size_t bodyLen);
// Puts the head of rp into out, at most room bytes: its length, or 0 when
// rp has no status or the head does not fit (rp_sendHead then sends it).
size_t rp_formatHeadInto(http_reply_t* rp, char* out, size_t room);
// Sends len bytes, a head from rp_formatHeadInto and the body behind it,
// in one write to the reply's stream, as rp_sendHead does.
int rp_sendFormatted(http_reply_t* rp, const char* data, size_t len);

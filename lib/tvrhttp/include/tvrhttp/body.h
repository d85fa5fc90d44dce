#ifndef TVRHTTP_BODY_H
#define TVRHTTP_BODY_H

/* Body streams: stdio streams made with fopencookie over the message's
 * stream, which frame the body (Content-Length, chunked, until close). */

#include <stddef.h>
#include <stdio.h>

#include <tvrhttp/api.h>
#include <tvrhttp/message.h>

TVRHTTP_BEGIN_DECLS

/* The framing of the message's body from its headers and kind.
 * Content-Length gives NORMAL (NONE for 0), Transfer-Encoding chunked
 * CHUNKED, any other coding UNKNOWN; a message with neither has no body
 * unless it is a reply that may carry one (then CLOSE). A reply that may not
 * carry a body (1xx, 204, 304, answer to HEAD) is NONE whatever it says.
 * Framing that cannot be trusted (both headers, an invalid or repeated
 * Content-Length, several Transfer-Encodings) gives UNKNOWN. */
TVRHTTP_API http_messageBodyType_t body_type(http_message_t* msg);
/* Opens the body stream over peer with mode "r" or "w"; the message goes to
 * HTTP_MSG_BODY. NULL with errno ENOSYS (unknown coding), ENODATA (no body),
 * EBADMSG (untrustworthy framing) or EALREADY (body already ended). */
TVRHTTP_API FILE* body_fopen(http_message_t* msg, FILE* peer, const char* mode);
TVRHTTP_API size_t min(size_t a, size_t b);

TVRHTTP_END_DECLS

#endif

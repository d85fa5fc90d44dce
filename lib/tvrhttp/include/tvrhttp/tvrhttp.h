#ifndef TVRHTTP_TVRHTTP_H
#define TVRHTTP_TVRHTTP_H

/* libtvrhttp: HTTP/1.x messages, typed headers, URIs, bodies, cookies and
 * authentication. */

#include <tvrhttp/auth.h>
#include <tvrhttp/body.h>
#include <tvrhttp/cookie.h>
#include <tvrhttp/header.h>
#include <tvrhttp/message.h>
#include <tvrhttp/protocol.h>
#include <tvrhttp/reply.h>
#include <tvrhttp/request.h>
#include <tvrhttp/uri.h>

#endif

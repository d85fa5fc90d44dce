#ifndef TVRHTTP_TVRHTTP_H
#define TVRHTTP_TVRHTTP_H

/* libtvrhttp: HTTP/1.x messages, typed headers, URIs, bodies, cookies and
 * authentication; server, static files, client, forwarding proxy and
 * multipart bodies. */

#include <tvrhttp/auth.h>
#include <tvrhttp/body.h>
#include <tvrhttp/client.h>
#include <tvrhttp/cookie.h>
#include <tvrhttp/header.h>
#include <tvrhttp/message.h>
#include <tvrhttp/multipart.h>
#include <tvrhttp/protocol.h>
#include <tvrhttp/proxy.h>
#include <tvrhttp/reply.h>
#include <tvrhttp/request.h>
#include <tvrhttp/server.h>
#include <tvrhttp/uri.h>

#endif

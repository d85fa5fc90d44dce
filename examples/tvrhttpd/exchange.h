// One exchange of the example server and the routes that serve it.
#pragma once

#include "app.h"

struct Upload;

struct Exchange {
    enum class Route { other, file, upload, proxy };
    Route route = Route::other;
    http_proxy_t* proxy = nullptr;
    Upload* upload = nullptr;
};

// POST /upload: a multipart body whose file parts are stored in the upload
// directory; the answer lists each file's MD5 and name.
int uploadStart(Exchange* ex, http_request_t* rq, http_reply_t* rp);
int uploadBody(Exchange* ex, http_request_t* rq, http_reply_t* rp);
void uploadEnd(Exchange* ex);

// A path under a proxy route: forwarded to its target.
int proxyStart(Exchange* ex, const ProxyRoute& route, http_request_t* rq, http_reply_t* rp);

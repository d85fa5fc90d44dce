// One exchange of the example server and the routes that serve it.
#pragma once

#include "app.h"

struct Upload;
struct LoginCall;

struct Exchange {
    enum class Route { other, upload, proxy, login };
    Route route = Route::other;
    http_proxy_t* proxy = nullptr;
    Upload* upload = nullptr;
    LoginCall* login = nullptr;
};

// POST /upload: a multipart body whose file parts are stored in the upload
// directory; the answer lists each file's MD5 and name.
int uploadStart(Exchange* ex, http_request_t* rq, http_reply_t* rp);
int uploadBody(Exchange* ex, http_request_t* rq, http_reply_t* rp);
void uploadEnd(Exchange* ex);

// POST /login (a form), POST /logout and paths under the protected prefix,
// when logins are on: answered once the account plug-in on the bus has
// said yes or no.
bool loginRoute(const char* path);
int loginStart(Exchange* ex, http_request_t* rq, http_reply_t* rp);
// The login form's body as it arrives; the check runs once it is whole.
int loginBody(Exchange* ex, http_request_t* rq, http_reply_t* rp, FILE* body);
void loginEnd(Exchange* ex);

// A file of the document root (GET, HEAD); 0 once answered.
int serveFile(http_request_t* rq, http_reply_t* rp);

// A path under a proxy route: forwarded to its target.
int proxyStart(Exchange* ex, const ProxyRoute& route, http_request_t* rq, http_reply_t* rp);

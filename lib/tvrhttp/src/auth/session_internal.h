// The session list's upkeep, shared by the list and the cookie logins.
#pragma once

#include <tvrhttp/auth.h>

namespace tvrhttp::auth {

bool sessionExpired(const http_authCookie_t* auth, const http_authSession_t* s, time_t current);
// Ends the sessions past their idle time or lifetime.
void sessionsExpire(http_authCookie_t* auth);
// Ends the oldest sessions until one more of user fits within the limits:
// the user's own first, then the area's.
void sessionsMakeRoom(http_authCookie_t* auth, const char* user);

}  // namespace tvrhttp::auth

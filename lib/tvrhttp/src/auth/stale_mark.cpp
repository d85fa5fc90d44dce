// What a Digest refusal tells the challenge that follows it: the answer
// was right but its nonce too old, so the client may retry without asking
// its user again (stale=true). The request and its reply share their peer;
// the mark lives from one check to the next challenge on the same thread.
#include "auth/auth_internal.h"

namespace tvrhttp::auth {

namespace {
thread_local const void* markedPeer = nullptr;
thread_local bool marked = false;
}  // namespace

void staleMark(const void* peer, bool stale)
{
    markedPeer = peer;
    marked = stale;
}

bool staleTake(const void* peer)
{
    bool stale = marked && markedPeer == peer;
    marked = false;
    markedPeer = nullptr;
    return stale;
}

}  // namespace tvrhttp::auth

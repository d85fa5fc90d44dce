// Group membership for access lists, answered from the image.
#include <acctsvc/acctsvc.h>

#include "image_state.h"

#include <cstring>

namespace {

// A listed group counts only when the image's group table holds an entry with the same gid and the
// same name, and then that entry's enable flag is the answer. With no such entry the answer is
// false, so a user listing "stale" with gid 9, when the table's gid 9 is "other", is not a member.
bool groupEnabled(const acctsvc_model_t& m, const acctsvc_group_t& listed)
{
    for (uint8_t i = 0; i < m.groupCount; i++) {
        const acctsvc_group_t& g = m.groups[i];
        if (g.gid == listed.gid && std::strcmp(g.name, listed.name) == 0)
            return g.enable;
    }
    return false;
}

} // namespace

extern "C" bool acctsvc_groupResolver(uint32_t uid, uint32_t gid, void* /*data*/)
{
    // The check runs first, so an image placed since the last call is the one consulted.
    acctsvc_checkChanges();
    const acctsvc_model_t* m = acctsvc_image();
    if (!m)
        return false;
    // Every enabled entry carrying the uid is searched, not only the first one, so two entries
    // sharing a uid both contribute groups.
    for (uint8_t i = 0; i < m->userCount; i++) {
        const acctsvc_user_t& u = m->users[i];
        if (u.uid != uid || !u.enable)
            continue;
        for (uint8_t k = 0; k < u.groupCount; k++) {
            if (u.groups[k].gid == gid && groupEnabled(*m, u.groups[k]))
                return true;
        }
    }
    return false;
}

// Group membership for the access lists of this host, answered from the
// data model: an enabled user with the uid lists an enabled group with the
// gid. Built once per change of the model, not once per access check.
#include "acctsvc.h"
#include "util.h"

#include <map>
#include <set>
#include <string>

using namespace account;

namespace {

struct membership {
    bool stale = true;
    std::map<uint32_t, std::set<uint32_t>> gidsOfUid;
};

membership& current()
{
    static membership m;
    return m;
}

void rebuild(membership& m)
{
    m.gidsOfUid.clear();
    for (object_t* user = object_firstInstance(acctsvc.users); user; user = object_nextInstance(user)) {
        if (!paramBool(user, "Enable"))
            continue;
        std::set<uint32_t>& gids = m.gidsOfUid[paramUInt32(user, "UID")];
        for (const std::string& name : splitList(paramText(user, "UserGroupParticipation"))) {
            object_t* group = usergroups_getGroup(0, acctsvc.groups, name.c_str());
            if (group && paramBool(group, "Enable"))
                gids.insert(paramUInt32(group, "GID"));
        }
    }
    m.stale = false;
}

} // namespace

void acctsvc_membershipChanged(void)
{
    current().stale = true;
}

bool acctsvc_modelGroupResolver(uint32_t uid, uint32_t gid, void* data)
try {
    membership& m = current();
    if (!acctsvc.users || !acctsvc.groups)
        return false;
    if (m.stale)
        rebuild(m);
    auto it = m.gidsOfUid.find(uid);
    return it != m.gidsOfUid.end() && it->second.count(gid) > 0;
} catch (...) {
    current().stale = true;
    return false;
}

// The password image: the users and groups in the fixed layout of the
// account library, rebuilt whole from the data model and replaced in one step.
#include "acctsvc.h"
#include "atomic_file.h"
#include "util.h"

#include <acctsvc/acctsvc.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace account;

namespace {

// Zeroes the whole field first, so no bytes of an earlier entry survive past the new text, then
// copies at most ACCTSVC_TEXT_SIZE - 1 bytes; the last byte therefore always stays zero.
void copyText(char* field, const std::string& text)
{
    std::memset(field, 0, ACCTSVC_TEXT_SIZE);
    std::memcpy(field, text.data(), std::min(text.size(), size_t(ACCTSVC_TEXT_SIZE - 1)));
}

// Exact, case-sensitive match; any other text, the empty one included, gives
// ACCTSVC_PASSWD_UNKNOWN.
uint32_t passwordType(const std::string& type)
{
    if (type == "SSHA256")
        return ACCTSVC_PASSWD_SSHA256;
    if (type == "MD5")
        return ACCTSVC_PASSWD_MD5;
    return ACCTSVC_PASSWD_UNKNOWN;
}

void warnLong(const char* what, const std::string& name)
{
    // At ACCTSVC_TEXT_SIZE characters a name no longer fits, since copyText keeps one byte for the
    // terminating zero.
    if (name.size() >= ACCTSVC_TEXT_SIZE)
        TRACE_WARNING("%s %s is cut to %d characters in %s", what, name.c_str(), ACCTSVC_TEXT_SIZE - 1,
                      ACCTSVC_IMAGE_PATH);
}

void fillUserGroups(acctsvc_user_t& entry, object_t* user)
{
    std::string userName = paramText(user, "UserName");
    std::vector<std::string> names = splitList(paramText(user, "UserGroupParticipation"));
    if (names.size() > ACCTSVC_MAX_USER_GROUPS)
        TRACE_WARNING("user %s is in %zu groups, %s lists the first %d", userName.c_str(), names.size(),
                      ACCTSVC_IMAGE_PATH, ACCTSVC_MAX_USER_GROUPS);
    // Only the first ACCTSVC_MAX_USER_GROUPS listed names are considered, so skipped stale names
    // leave fewer slots filled; groupCount never exceeds i and stays within the array.
    for (size_t i = 0; i < names.size() && i < ACCTSVC_MAX_USER_GROUPS; i++) {
        object_t* group = usergroups_getGroup(0, acctsvc.groups, names[i].c_str());
        if (!group) {
            // A stale name is left out: it names no group anybody could be a member of.
            TRACE_ERROR("user %s lists the missing group %s", userName.c_str(), names[i].c_str());
            continue;
        }
        acctsvc_group_t& g = entry.groups[entry.groupCount++];
        g.gid = paramUInt32(group, "GID");
        copyText(g.name, paramText(group, "GroupName"));
    }
    // Sorted with acctsvc_groupcmp after filling, so the stored order follows that comparator
    // rather than the order of UserGroupParticipation.
    std::qsort(entry.groups, entry.groupCount, sizeof entry.groups[0], acctsvc_groupcmp);
}

void fillUsers(acctsvc_model_t& m)
{
    uint32_t total = object_instanceCount(acctsvc.users);
    if (total > ACCTSVC_MAX_USERS)
        TRACE_WARNING("%u users, %s lists the first %d", total, ACCTSVC_IMAGE_PATH, ACCTSVC_MAX_USERS);
    // Instances beyond ACCTSVC_MAX_USERS, in the data model's order, are left out; the sort below
    // runs only on those kept.
    for (object_t* user = object_firstInstance(acctsvc.users); user && m.userCount < ACCTSVC_MAX_USERS;
         user = object_nextInstance(user)) {
        // The slot is claimed before it is filled; an absent parameter reads as 0, false or empty,
        // so that field keeps the zero the cleared image gave it.
        acctsvc_user_t& entry = m.users[m.userCount++];
        entry.uid = paramUInt32(user, "UID");
        entry.enable = paramBool(user, "Enable");
        std::string name = paramText(user, "UserName");
        warnLong("user name", name);
        copyText(entry.name, name);
        copyText(entry.password, paramText(user, "Password"));
        copyText(entry.salt, paramText(user, "Salt"));
        entry.passwordType = passwordType(paramText(user, "PasswordType"));
        fillUserGroups(entry, user);
    }
    std::qsort(m.users, m.userCount, sizeof m.users[0], acctsvc_usercmp);
}

void fillGroups(acctsvc_model_t& m)
{
    uint32_t total = object_instanceCount(acctsvc.groups);
    if (total > ACCTSVC_MAX_GROUPS)
        TRACE_WARNING("%u groups, %s lists the first %d", total, ACCTSVC_IMAGE_PATH, ACCTSVC_MAX_GROUPS);
    for (object_t* group = object_firstInstance(acctsvc.groups); group && m.groupCount < ACCTSVC_MAX_GROUPS;
         group = object_nextInstance(group)) {
        acctsvc_group_t& entry = m.groups[m.groupCount++];
        entry.gid = paramUInt32(group, "GID");
        entry.enable = paramBool(group, "Enable");
        std::string name = paramText(group, "GroupName");
        warnLong("group name", name);
        copyText(entry.name, name);
    }
    std::qsort(m.groups, m.groupCount, sizeof m.groups[0], acctsvc_groupcmp);
}

} // namespace

bool rewritePasswdFile(void)
try {
    TRACE_INFO("regenerating %s file", ACCTSVC_IMAGE_PATH);
    // Static storage keeps the full-size model off the stack; because it survives between calls,
    // the memset is what clears the counts and texts of the previous image.
    static acctsvc_model_t image;
    std::memset(&image, 0, sizeof image);
    // With no users or groups object the matching part stays empty, and the file is still replaced
    // with that image.
    if (acctsvc.users)
        fillUsers(image);
    if (acctsvc.groups)
        fillGroups(image);
    // Readable by every program of the gateway that checks passwords.
    return replaceFile(ACCTSVC_IMAGE_PATH, &image, sizeof image, 0644);
} catch (...) {
    // Any exception thrown on the way reports failure, like a failed replacement.
    return false;
}

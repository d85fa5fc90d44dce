// Validators of the user parameters: every new password becomes a salted
// hash, every group list its normal form, and an access flag needs its group.
#include "acctsvc.h"
#include "util.h"

#include <acctsvc/acctsvc.h>

#include <cstring>
#include <string>

using namespace account;

namespace {

bool knownType(const std::string& type)
{
    return type == "SSHA256" || type == "MD5";
}

} // namespace

// Salt and type are staged beside the new hash, inside the same change: the
// commit applies the three together or, when anything in it is refused,
// none of them. Outside a change (start-up) all three are staged for the
// caller's commit.
extern "C" bool validatePassword(parameter_t* param, void* data)
try {
    object_t* user = parameter_owner(param);
    variant_t* value = parameter_getModifiedValue(param);
    const char* text = value ? variant_da_char(value) : nullptr;
    if (!user || !text) {
        TRACE_ERROR("unable to encrypt password");
        return false;
    }
    bool inChange = parameter_isModified(param);
    // A hash written back unchanged (a client saving what it read) is no new password.
    if (inChange && std::strcmp(text, paramText(user, "Password").c_str()) == 0 &&
        knownType(paramText(user, "PasswordType")))
        return true;
    char salt[65];
    if (!acctsvc_generateSalt(salt)) {
        TRACE_ERROR("unable to generate salt");
        return false;
    }
    char hash[ACCTSVC_TEXT_SIZE];
    if (!acctsvc_hashPassword("SSHA256", text, salt, hash)) {
        TRACE_ERROR("unable to encrypt password");
        return false;
    }
    bool ok = inChange ? variant_setChar(value, hash) : object_parameterSetCharValue(user, "Password", hash);
    ok = ok && object_parameterSetCharValue(user, "Salt", salt) &&
         object_parameterSetCharValue(user, "PasswordType", "SSHA256");
    if (!ok) {
        TRACE_ERROR("unable to encrypt password");
        return false;
    }
    return true;
} catch (...) {
    return false;
}

extern "C" bool validateUserGroupParticipation(parameter_t* param, void* data)
try {
    variant_t* value = parameter_getModifiedValue(param);
    StringList list;
    if (!value || !list.ok() || !usergroups_getGroupsFromChar(list.get(), variant_da_char(value))) {
        TRACE_ERROR("unable to fetch groups");
        return false;
    }
    if (!usergroups_checkGroups(0, acctsvc.groups, list.get())) {
        TRACE_ERROR("invalid groups");
        return false;
    }
    String text(1024);
    if (!joinList(list.get(), text) || !variant_setString(value, text.get())) {
        TRACE_ERROR("unable to fetch groups");
        return false;
    }
    TRACE_INFO("modified value is %s", text.c_str());
    return true;
} catch (...) {
    return false;
}

extern "C" bool validateByGroup(parameter_t* param, void* data)
{
    variant_t* value = parameter_getModifiedValue(param);
    if (value && variant_bool(value) && !getParameterGroup(param)) {
        TRACE_WARNING("group for parameter %s is not implemented", parameter_name(param));
        return false;
    }
    return true;
}

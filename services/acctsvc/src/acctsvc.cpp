// The plug-in's entry points: start-up in the order the service relies on,
// and the cleanup that saves what is pending.
#include "acctsvc.h"
#include "salt_source.h"
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace account;

struct acctsvc acctsvc;

namespace {

const char* const flagNames[] = {"AllowFTPAccess", "AllowHTTPAccess", "RemoteAccessCapable"};

// A configuration left in a shared directory is ours only when we wrote it:
// a regular file (no link), owned by root or by us, writable by nobody else.
bool configTrusted(const char* path, std::string& why)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        why = "owned by another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by others";
    else
        return true;
    return false;
}

bool hexText(const std::string& text, size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Stored as a hash already: a known type, and for SSHA256 a salt as the
// generator makes them. Anything else holds a password from a definition.
bool hashed(object_t* user)
{
    std::string type = paramText(user, "PasswordType");
    if (type == "MD5")
        return true;
    return type == "SSHA256" && hexText(paramText(user, "Salt"), 64);
}

// Definitions carry plain passwords; they never stay in the model, the
// saved configuration or the image. Runs before the Password validator is
// installed, so the staged hash is taken as it is.
bool hashPlainPasswords()
{
    bool any = false;
    for (object_t* user = object_firstInstance(acctsvc.users); user; user = object_nextInstance(user)) {
        if (hashed(user))
            continue;
        TRACE_INFO("hashing the password of %s", paramText(user, "UserName").c_str());
        if (!validatePassword(object_getParameter(user, "Password"), nullptr)) {
            object_rollback(acctsvc.users);
            return false;
        }
        any = true;
    }
    if (any && !object_commit(acctsvc.users)) {
        object_rollback(acctsvc.users);
        return false;
    }
    return true;
}

bool requireParameters(object_t* tmpl, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (!object_getParameter(tmpl, name)) {
            TRACE_ERROR("parameter %s not found", name);
            return false;
        }
    }
    return true;
}

bool installFlagHandlers()
{
    for (const char* name : flagNames) {
        parameter_t* flag = object_getParameter(acctsvc.users, name);
        param_validator_t* v = param_validator_create_custom(validateByGroup, nullptr);
        if (!v || !parameter_setValidator(flag, v)) {
            if (v)
                param_validator_destroy(v);
            TRACE_ERROR("unable to install the handlers of %s", name);
            return false;
        }
        parameter_setReadHandler(flag, readByGettingGroup);
        parameter_setWriteHandler(flag, writeBySettingGroup);
    }
    return true;
}

void removeFromModel()
{
    if (!acctsvc.dm)
        return;
    datamodel_removeNotifyHandler(acctsvc.dm, datamodelNotified);
    datamodel_setGroupResolver(acctsvc.dm, nullptr, nullptr);
}

void reset()
{
    if (acctsvc.rewriteTimer)
        dmbus_timer_destroy(acctsvc.rewriteTimer);
    acctsvc = {};
}

bool start(dmbus_t* ctx)
{
    TRACE_INFO("initializing plugin");
    reset();
    acctsvc.rewriteTimer = dmbus_timer_create();
    if (!acctsvc.rewriteTimer) {
        TRACE_ERROR("unable to create timer: %s", error_string(dmbus_error));
        return false;
    }
    acctsvc.dm = dmbus_datamodel(ctx);
    object_t* root = datamodel_root(acctsvc.dm);
    acctsvc.users = object_getObject(root, "UserManagement.User", path_attr_index_notation, 0);
    acctsvc.groups = object_getObject(root, "UserManagement.Group", path_attr_index_notation, 0);
    if (!object_isTemplate(acctsvc.users) || !object_isTemplate(acctsvc.groups)) {
        TRACE_ERROR("the definition lacks the templates UserManagement.User and UserManagement.Group");
        return false;
    }
    if (!requireParameters(acctsvc.users, {"UserName", "UID", "Password", "Salt", "PasswordType", "Enable",
                                           "UserGroupParticipation", "AllowFTPAccess", "AllowHTTPAccess",
                                           "RemoteAccessCapable"}) ||
        !requireParameters(acctsvc.groups, {"GroupName", "GID", "Enable"}))
        return false;

    TRACE_INFO("loading access rights from %s", ACCTSVC_ACL_FILE);
    if (!datamodel_loadDefinition(acctsvc.dm, ACCTSVC_ACL_FILE)) {
        TRACE_ERROR("unable to load config from %s: %s", ACCTSVC_ACL_FILE, error_string(dmbus_error));
        return false;
    }
    if (access(ACCTSVC_CONFIG_FILE, R_OK) == 0) {
        std::string why;
        if (!configTrusted(ACCTSVC_CONFIG_FILE, why)) {
            // Someone else's file: not ours to load; the next save replaces it.
            TRACE_ERROR("unable to load config from %s: %s", ACCTSVC_CONFIG_FILE, why.c_str());
        } else {
            TRACE_INFO("loading config from %s", ACCTSVC_CONFIG_FILE);
            if (!datamodel_loadDefinition(acctsvc.dm, ACCTSVC_CONFIG_FILE)) {
                TRACE_ERROR("unable to load config from %s: %s", ACCTSVC_CONFIG_FILE, error_string(dmbus_error));
                return false;
            }
        }
    }
    if (!hashPlainPasswords()) {
        TRACE_ERROR("unable to hash default password");
        return false;
    }
    acctsvc_enablePasswordValidator();
    if (!parameter_validator(object_getParameter(acctsvc.users, "Password")))
        return false;
    param_validator_t* ugp = param_validator_create_custom(validateUserGroupParticipation, nullptr);
    if (!ugp || !parameter_setValidator(object_getParameter(acctsvc.users, "UserGroupParticipation"), ugp)) {
        if (ugp)
            param_validator_destroy(ugp);
        TRACE_ERROR("unable to install the validator of UserGroupParticipation");
        return false;
    }
    if (!installFlagHandlers())
        return false;
    dmbus_timer_setHandler(acctsvc.rewriteTimer, timerRewrite);
    if (!datamodel_addNotifyHandler(acctsvc.dm, datamodelNotified)) {
        TRACE_ERROR("unable to add the data model's notify handler");
        return false;
    }
    rewritePasswdFile();
    if (access(ACCTSVC_RESTORE_MARKER, F_OK) == 0) {
        TRACE_INFO("restoring");
        unlink(ACCTSVC_RESTORE_MARKER);
    }
    acctsvc_membershipChanged();
    datamodel_setGroupResolver(acctsvc.dm, acctsvc_modelGroupResolver, nullptr);
    TRACE_INFO("plugin initialized");
    return true;
}

} // namespace

extern "C" bool acctsvc_generateSalt(char salt[65])
{
    return saltFrom("/dev/urandom", salt);
}

extern "C" bool dmbus_plugin_initialize(dmbus_t* ctx, int argc, char** argv)
{
    bool ok = false;
    try {
        ok = start(ctx);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        removeFromModel();
        reset();
    }
    return ok;
}

extern "C" void dmbus_plugin_cleanup(void)
{
    try {
        if (acctsvc.savePending && acctsvc.users)
            acctsvc_saveNow();
    } catch (...) {
    }
    removeFromModel();
    reset();
}

extern "C" void acctsvc_enablePasswordValidator(void)
{
    parameter_t* password = object_getParameter(acctsvc.users, "Password");
    param_validator_t* v = param_validator_create_custom(validatePassword, nullptr);
    if (!v || !parameter_setValidator(password, v)) {
        if (v)
            param_validator_destroy(v);
        TRACE_ERROR("unable to install the validator of Password");
    }
}

extern "C" void acctsvc_disablePasswordValidator(void)
{
    parameter_setValidator(object_getParameter(acctsvc.users, "Password"), nullptr);
}

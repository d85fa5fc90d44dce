// The plug-in's entry points: start-up in the order the service relies on,
// and the cleanup that saves what is pending.
#include "acctsvc.h"
#include "salt_source.h"
#include "util.h"

#include <acctsvc/acctsvc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

using namespace account;

struct acctsvc acctsvc;

namespace {

const char* const flagNames[] = {"AllowFTPAccess", "AllowHTTPAccess", "RemoteAccessCapable"};

// Said to the operator whatever the trace level: the host's terminal, or
// its service's log.
__attribute__((format(printf, 2, 3))) void tellOperator(dmbus_t* ctx, const char* format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const char* name = ctx ? dmbus_name(ctx) : nullptr;
    std::fprintf(stderr, "%s: %s\n", name && *name ? name : "acctsvc", text);
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

// What a file in a shared directory is when it is not ours: "" when it is
// a regular file (no link) of root or ours that nobody else may write.
// Never waits: a FIFO or a device is judged on its descriptor, unread.
std::string strangerFile(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? "a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    int error = errno;
    close(fd);
    if (!ok)
        return std::string("cannot open it: ") + std::strerror(error);
    std::string owner = "owned by uid " + std::to_string(st.st_uid);
    if (!S_ISREG(st.st_mode))
        return std::string(kindOf(st.st_mode)) + " " + owner;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "a file " + owner;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "a file writable by others";
    return {};
}

// The same for what stands at the image's path, which we only ever replace.
std::string strangerImage()
{
    struct stat st {};
    if (lstat(ACCTSVC_IMAGE_PATH, &st) != 0)
        return errno == ENOENT ? std::string() : std::string("cannot read its status: ") + std::strerror(errno);
    std::string owner = "owned by uid " + std::to_string(st.st_uid);
    if (!S_ISREG(st.st_mode))
        return std::string(kindOf(st.st_mode)) + " " + owner;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "a file " + owner;
    return {};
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
    // Only a missing file makes a first start; whatever else stands there
    // or cannot be read is judged and said below, never passed over.
    if (access(ACCTSVC_CONFIG_FILE, R_OK) == 0 || errno != ENOENT) {
        std::string stranger = strangerFile(ACCTSVC_CONFIG_FILE);
        if (!stranger.empty()) {
            // Someone else's file: not ours to load; the start goes on as a
            // first start, and the next save replaces it.
            TRACE_ERROR("unable to load config from %s: %s", ACCTSVC_CONFIG_FILE, stranger.c_str());
            tellOperator(ctx, "not loading %s: %s, not ours (starting without it)", ACCTSVC_CONFIG_FILE,
                         stranger.c_str());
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
    // Never read here, only replaced; its readers refuse one that is not ours.
    std::string stranger = strangerImage();
    if (!stranger.empty())
        tellOperator(ctx, "replacing %s: %s", ACCTSVC_IMAGE_PATH, stranger.c_str());
    if (!rewritePasswdFile()) {
        tellOperator(ctx, "cannot write %s: %s (other programs see no accounts until the next save)",
                     ACCTSVC_IMAGE_PATH, std::strerror(errno));
    }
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
    char why[512] = "";
    bool saved = true;
    try {
        if (acctsvc.savePending && acctsvc.users)
            saved = acctsvc_saveNow(why, sizeof why);
    } catch (...) {
        saved = false;
        std::snprintf(why, sizeof why, "out of memory");
    }
    // The last chance to keep them, and nobody else would say they are gone.
    if (!saved) {
        TRACE_ERROR("stopping with unsaved changes: %s", why);
        tellOperator(nullptr, "stopping with unsaved changes: %s", why);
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

// The account plug-in's shared state and routines. Everything marked
// ACCTSVC_EXPORT is found by name (the definition binds it) or called
// across the plug-in's units; the rest stays inside the plug-in.
#ifndef ACCTSVC_PLUGIN_ACCTSVC_H
#define ACCTSVC_PLUGIN_ACCTSVC_H

#include <dmbus/dmbus.h>
#include <tvrtrace/tvrtrace.h>

#include <stdbool.h>
#include <stdint.h>

#define ACCTSVC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed paths on the device; tests run in a private mount namespace. The
 * build gives the rights' directory from its install prefix. */
#ifndef ACCTSVC_LIB_DIR
#define ACCTSVC_LIB_DIR "/usr/lib/acctsvc"
#endif
#define ACCTSVC_ACL_FILE ACCTSVC_LIB_DIR "/acctsvc-acls.odl"
#define ACCTSVC_CONFIG_FILE "/tmp/acctsvc-config.odl"
#define ACCTSVC_RESTORE_MARKER "/var/lib/acctsvc/restore"
/* Milliseconds (the framework's timer unit) from the last change to the save. */
#define ACCTSVC_SAVE_DELAY 300
/* A failed save or image write is tried again after this long. */
#define ACCTSVC_SAVE_RETRY 10000

/* The plug-in's one state record. */
struct acctsvc {
    object_t* users;            /* UserManagement.User */
    object_t* groups;           /* UserManagement.Group */
    bool doNotRewrite;          /* a group sweep is running: no save per user */
    dmbus_timer_t* rewriteTimer; /* the debounced save */
    bool savePending;           /* a change happened since the last save */
    datamodel_t* dm;
};
extern struct acctsvc acctsvc; /* not exported */

/* ---- common ---------------------------------------------------------------- */
ACCTSVC_EXPORT bool fcall_addError(function_call_t* fcall, dmbus_error_t error, const char* desc, const char* info);
ACCTSVC_EXPORT object_t* common_getGroup(object_t* any, const char* name);
ACCTSVC_EXPORT object_t* common_fetchObjectByVariant(uint32_t uid, object_t* tmpl, const variant_t* name);
ACCTSVC_EXPORT bool common_fetchGroupsFromVariant(uint32_t uid, object_t* grpTmpl, string_list_t* out,
                                                  const variant_t* groups);

/* ---- usergroups ------------------------------------------------------------- */
ACCTSVC_EXPORT object_t* usergroups_getGroup(uint32_t uid, object_t* grpTmpl, const char* name);
ACCTSVC_EXPORT object_t* usergroups_getUserGroup(uint32_t uid, object_t* user, const char* name);
ACCTSVC_EXPORT bool usergroups_userInGroup(uint32_t uid, object_t* user, const char* name);
ACCTSVC_EXPORT bool usergroups_getGroupsFromChar(string_list_t* list, const char* text);
ACCTSVC_EXPORT bool usergroups_checkGroups(uint32_t uid, object_t* grpTmpl, string_list_t* list);
ACCTSVC_EXPORT bool usergroups_getGroupsFromUser(string_list_t* list, object_t* user);
ACCTSVC_EXPORT bool usergroups_setUserGroups(object_t* user, string_list_t* list);
ACCTSVC_EXPORT bool usergroups_addGroupToList(string_list_t* list, const char* name);
ACCTSVC_EXPORT bool usergroups_delGroupFromList(string_list_t* list, const char* name);
ACCTSVC_EXPORT bool usergroups_addGroupToUser(object_t* user, const char* name);
ACCTSVC_EXPORT bool usergroups_addGroupsToUser(object_t* user, string_list_t* names);
ACCTSVC_EXPORT bool usergroups_delGroupFromUser(object_t* user, const char* name);
ACCTSVC_EXPORT bool usergroups_delGroupsFromUser(object_t* user, string_list_t* names);

/* ---- acctsvc (main) ----------------------------------------------------------- */
ACCTSVC_EXPORT bool dmbus_plugin_initialize(dmbus_t* ctx, int argc, char** argv);
ACCTSVC_EXPORT void dmbus_plugin_cleanup(void);
ACCTSVC_EXPORT bool validatePassword(parameter_t* param, void* data);
ACCTSVC_EXPORT bool validateUserGroupParticipation(parameter_t* param, void* data);
ACCTSVC_EXPORT bool validateByGroup(parameter_t* param, void* data);
ACCTSVC_EXPORT bool readByGettingGroup(parameter_t* param, variant_t* value);
ACCTSVC_EXPORT void writeBySettingGroup(parameter_t* param, const variant_t* oldValue);
ACCTSVC_EXPORT bool userAdded(object_t* tmpl, object_t* inst);
ACCTSVC_EXPORT bool groupAdded(object_t* tmpl, object_t* inst);
ACCTSVC_EXPORT bool groupDeleted(object_t* tmpl, object_t* inst);
ACCTSVC_EXPORT bool getUserNumberOfEntries(parameter_t* param, variant_t* value);
ACCTSVC_EXPORT bool getGroupNumberOfEntries(parameter_t* param, variant_t* value);
ACCTSVC_EXPORT void acctsvc_enablePasswordValidator(void);
ACCTSVC_EXPORT void acctsvc_disablePasswordValidator(void);

/* Internal to the plug-in. */
const char* getParameterGroup(parameter_t* param);
bool acctsvc_generateSalt(char salt[65]);
bool datamodelNotified(datamodel_t* dm, object_t* obj, parameter_t* param, notification_t* notification);
void timerRewrite(dmbus_timer_t* timer, void* userdata);
/* Saves the configuration and writes the image now; false when either
 * failed, with what failed and why in `why` when given. */
bool acctsvc_saveNow(char* why, size_t size);
/* The image from the data model, replacing ACCTSVC_IMAGE_PATH; false on failure. */
bool rewritePasswdFile(void);
/* Group membership from the data model (access lists' group entries). */
bool acctsvc_modelGroupResolver(uint32_t uid, uint32_t gid, void* data);
void acctsvc_membershipChanged(void);

/* ---- functions -------------------------------------------------------------- */
#define ACCTSVC_FUNCTION(name)                                                                       \
    ACCTSVC_EXPORT function_exec_state_t UserManagement_##name(function_call_t* fcall, argument_value_list_t* args, \
                                                               variant_t* retval)
ACCTSVC_FUNCTION(addUser);
ACCTSVC_FUNCTION(changeUser);
ACCTSVC_FUNCTION(changePassword);
ACCTSVC_FUNCTION(removeUser);
ACCTSVC_FUNCTION(removeUsers);
ACCTSVC_FUNCTION(addGroup);
ACCTSVC_FUNCTION(changeGroup);
ACCTSVC_FUNCTION(removeGroup);
ACCTSVC_FUNCTION(addUserToGroups);
ACCTSVC_FUNCTION(removeUserFromGroups);
ACCTSVC_FUNCTION(authenticate);
ACCTSVC_FUNCTION(getUser);
ACCTSVC_FUNCTION(getUsers);
ACCTSVC_FUNCTION(getGroups);
ACCTSVC_FUNCTION(getUsersAndGroups);

#ifdef __cplusplus
}
#endif

#endif

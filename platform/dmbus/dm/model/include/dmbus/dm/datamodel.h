#ifndef DMBUS_DM_DATAMODEL_H
#define DMBUS_DM_DATAMODEL_H

#include <dmbus/dm/types.h>

DMBUS_BEGIN_DECLS

/* A data model with an empty root object (no name, no access list: only
 * uid 0 may use it until entries are set). NULL on failure. */
DMBUS_API datamodel_t* datamodel_create(void);
/* Frees every object, parameter, function and staged change. */
DMBUS_API void datamodel_destroy(datamodel_t* dm);
DMBUS_API object_t* datamodel_root(datamodel_t* dm);

/* The namespace the host runs under (-N); NULL clears it. The data model
 * only keeps it; the bus layer decides its use. */
DMBUS_API bool datamodel_setNamespace(datamodel_t* dm, const char* ns);
/* NULL when none is set. */
DMBUS_API const char* datamodel_namespace(const datamodel_t* dm);

/* Notify handlers run in the order they were added, inside object_commit,
 * after the change is applied and its write and instance handlers ran, so
 * before the commit (and the framework call that commits) returns. The
 * same handler may be added twice and then runs twice. */
DMBUS_API bool datamodel_addNotifyHandler(datamodel_t* dm, datamodel_notifyHandler handler);
/* Removes one registration; false when it is not registered. */
DMBUS_API bool datamodel_removeNotifyHandler(datamodel_t* dm, datamodel_notifyHandler handler);

/* Without a resolver, acl_group_id entries grant nobody anything. NULL removes. */
DMBUS_API void datamodel_setGroupResolver(datamodel_t* dm, datamodel_groupResolver resolver, void* data);

/* One pointer for the owner of the model (the bus context). */
DMBUS_API void datamodel_setUserData(datamodel_t* dm, void* data);
DMBUS_API void* datamodel_userData(const datamodel_t* dm);

DMBUS_END_DECLS

#endif

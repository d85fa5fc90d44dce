#ifndef DMBUS_DM_ODL_H
#define DMBUS_DM_ODL_H

/* Definition files (.odl): loading into a running data model, saving a
 * subtree, and the plug-ins that definitions name. The grammar is in
 * docs/odl.md. */
#include <dmbus/dm/types.h>

DMBUS_BEGIN_DECLS

struct _dmbus_t;

/* datamodel_save flag: a configuration save. Only instances (key, index,
 * their own access lists) and persistent parameter values are written, no
 * declarations, and every written template's instance set is marked
 * complete. */
#define DATAMODEL_SAVE_CONFIGURATION 0x10000u
/* datamodel_save depth: the whole subtree. */
#define DATAMODEL_SAVE_ALL_DEPTHS 0xFFFFFFFFu

/* Loads a definition file (path used as given) into the model, merging into
 * what exists. A plug-in the file names is loaded and its
 * dmbus_plugin_initialize called once the file's objects and instances
 * exist. May be called from inside a plug-in's initialize (re-entrant).
 * False on failure, with dmbus_error set (dmbus_error_definition, or
 * dmbus_error_plugin when the plug-in cannot be loaded or refuses to
 * start), the reason traced and kept for datamodel_definitionError, and
 * the model left as it was. */
DMBUS_API bool datamodel_loadDefinition(datamodel_t* dm, const char* path);

/* Writes obj's subtree, down to depth levels below it (an instance is one
 * level below its template), as a definition file that
 * datamodel_loadDefinition reads back. flags: 0 or
 * DATAMODEL_SAVE_CONFIGURATION. The file is written under a temporary name
 * in the same directory (mode 0600), synced and renamed into place. A file
 * that a load under the model's limits would refuse is not written. False
 * with dmbus_error set on failure; the old file is then untouched. */
DMBUS_API bool datamodel_save(object_t* obj, uint32_t depth, const char* path, uint32_t flags);

/* "file:line:column: reason" of the model's last failed load; NULL when
 * none failed. Valid until the next load. */
DMBUS_API const char* datamodel_definitionError(const datamodel_t* dm);

/* Why the model's last save failed ("not saving PATH: reason", with the
 * load's limit the file would pass and what sets it, or the failed call
 * and its errno's text); NULL when it did not.
 * Valid until the next save. */
DMBUS_API const char* datamodel_saveError(const datamodel_t* dm);

/* What plug-ins get in dmbus_plugin_initialize(context, argc, argv): the
 * owner of the model sets it when it creates the model (the bus context in
 * dmbus_create). Kept by pointer. */
DMBUS_API void datamodel_setPluginArguments(datamodel_t* dm, struct _dmbus_t* context, int argc, char** argv);

/* Calls dmbus_plugin_cleanup of every started plug-in of the model, the
 * last started first, and unloads them all. datamodel_destroy calls it
 * before anything of the model goes; calling it earlier is harmless. */
DMBUS_API void datamodel_unloadPlugins(datamodel_t* dm);

/* Limits of every later load into the model (docs/odl.md), each refused
 * with FILE:LINE:COLUMN, the limit and what sets it, the model left as it
 * was. A save refuses a file that a load under the same limits would
 * refuse. Unless set here, the environment gives each (DMBUS_LOAD_FILES,
 * DMBUS_LOAD_ENTRIES), and a value there that is no whole number from 1
 * up fails every load, and every save, with the reason. */
/* Files one load opens, the file itself and every include (default 1024). */
#define DATAMODEL_LIMIT_FILES 1u
/* Entries one load builds: objects, instances, parameters, functions and
 * arguments, the copies a new instance takes of its template included
 * (default 2097152). */
#define DATAMODEL_LIMIT_ENTRIES 2u

/* Sets a limit (at least 1); false with dmbus_error set for an unknown
 * limit or 0. */
DMBUS_API bool datamodel_setLoadLimit(datamodel_t* dm, uint32_t limit, size_t value);
/* The limit in force; 0 for an unknown limit, and for one whose variable
 * in the environment holds no valid number. */
DMBUS_API size_t datamodel_loadLimit(const datamodel_t* dm, uint32_t limit);

/* Exported by a plug-in and found by name. */
typedef bool (*dmbus_plugin_initialize_fn)(struct _dmbus_t* context, int argc, char** argv);
typedef void (*dmbus_plugin_cleanup_fn)(void);

DMBUS_END_DECLS

#endif

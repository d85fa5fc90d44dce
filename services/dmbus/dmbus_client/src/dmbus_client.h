#ifndef DMBUS_CLIENT_DMBUS_CLIENT_H
#define DMBUS_CLIENT_DMBUS_CLIENT_H

#include <dmbus/dmbus.h>

/* What the host offers its modules: the only dynamic symbols of the
 * program. */
extern "C" {
extern client_config_t appconfig;
extern string_list_t clients;   /* module paths, one per -s, in order */
extern void* sofile_handle;     /* handle of the module handled last */
extern char* heapuri;           /* freed at the very end; never set by the host */
/* A module that failed at its task sets it (non-zero): the host then exits
 * with it after a stop, instead of the loop's result. */
extern int client_exit_status;
}

/* The system bus (system_bus.cpp): the chain of routes at start, then
 * connecting again on a loop timer whenever there is none. */
void dmbus_client_connect_system(void);
/* Before the context goes: no more tries. */
void dmbus_client_stopReconnecting(void);

/* Module loading (modules.cpp). */
bool dmbus_client_loadModules(dmbus_t* dmbus);
/* Runs the cleanup entry of every started module. */
void dmbus_client_stopModules(void);
/* Closes every module opened at start. */
void dmbus_client_unloadModules(void);

#endif
